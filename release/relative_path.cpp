// How a manifest path is read and what a file's digest is: shared by verification, download and
// publishing so all three read a path and a digest the same way.
#include "release/relative_path.h"

#include <memory>
#include <span>

#include "base/unicode.h"
#include "platform/file.h"
#include "release/chunk_hasher.h"
#include "release/manifest.h"

namespace vantir {
namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Windows reads "X:" followed by anything as a drive-relative path for any single UTF-16 unit X,
// not just a letter, and the standard library's path join does the same; so a component whose
// first character is followed by ":" could leave the game folder there, wherever it stands.
bool has_drive_prefix(std::string_view component) {
  const size_t colon = component.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 4) return false;
  // Count the UTF-16 units of what stands before the colon, decoded as Windows will decode it.
  const std::string decoded = utf8_lossy(component.substr(0, colon));
  size_t units = 0;
  for (const char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units == 1;
}

// Names Windows maps to devices (CON, COM1, ...), also with an extension or trailing spaces:
// writing to one would write to the device, not into the game folder.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower;
  for (const char c : base) lower += ascii_lower(c);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn",    "aux",
                                                             "nul", "conin$", "conout$"};
  for (const std::string_view name : kPlain) {
    if (lower == name) return true;
  }
  if (lower.size() >= 4 && (lower.starts_with("com") || lower.starts_with("lpt"))) {
    const std::string_view digit = std::string_view(lower).substr(3);
    // 0 to 9, and the superscripts 1, 2 and 3 that Windows accepts as well.
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

bool is_ordinary_name(std::string_view component) {
  if (component == "..") return false;
  if (component.find('\0') != std::string_view::npos) return false;
  if (has_drive_prefix(component)) return false;
  // Windows drops trailing dots and spaces, so such a name would address another file there.
  if (component.back() == '.' || component.back() == ' ') return false;
  return !is_device_name(component);
}

}  // namespace

bool split_relative_path(std::string_view path, std::vector<std::string_view>& components) {
  components.clear();
  if (path.empty()) return false;
  // A leading separator is a root, a UNC path ("\\server\share") or a device path ("\\?\").
  if (path.front() == '/' || path.front() == '\\') return false;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return false;
      continue;
    }
    first = false;
    if (!is_ordinary_name(component)) return false;
    components.push_back(component);
  }
  return !components.empty();
}

std::string path_key(const std::vector<std::string_view>& components) {
  std::string key;
  for (const std::string_view component : components) {
    if (!key.empty()) key += '/';
    for (const char c : component) key += ascii_lower(c);
  }
  return key;
}

bool digests_match(std::string_view a, std::string_view b) {
  // An empty digest stands for "could not be read": it must never vouch for a file.
  return !a.empty() && equals_ignoring_case(a, b);
}

std::string sha256_file(const std::filesystem::path& file) {
  auto opened = platform::File::open_read(file);
  if (!opened) return {};
  platform::File input = std::move(opened.value());
  // Several buffers so that a large file's next reads, mostly copies out of the page cache, run
  // while the other core hashes the chunk before it.
  const auto buffers =
      std::make_unique_for_overwrite<char[]>(ChunkHasher::kBuffers * kReadBufferSize);
  ChunkHasher hasher;
  for (size_t which = 0;; which = (which + 1) % ChunkHasher::kBuffers) {
    char* buffer = buffers.get() + which * kReadBufferSize;
    const auto got = input.read(std::span<char>(buffer, kReadBufferSize));
    if (!got) return {};
    if (*got == 0) break;
    hasher.add(buffer, *got);
  }
  return hasher.finish_hex();
}

bool in_staging_folder(const std::vector<std::string_view>& components) {
  return !components.empty() && equals_ignoring_case(components.front(), kStagingFolderName);
}

bool is_safe_relative_path(std::string_view path) {
  std::vector<std::string_view> components;
  return split_relative_path(path, components);
}

std::filesystem::path target_path(const std::filesystem::path& game_dir, std::string_view path) {
  std::vector<std::string_view> components;
  // No file may be formed from an unsafe path, not even the game folder itself.
  if (!split_relative_path(path, components)) return {};
  std::filesystem::path target = game_dir;
  for (const std::string_view component : components) target /= utf8_to_path(component);
  return target;
}

}  // namespace vantir
