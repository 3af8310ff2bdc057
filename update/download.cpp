// File download: each body streams into a part file beside its target while it is hashed, and
// only a body whose digest matches replaces the target.
#include "update/download.h"

#include <memory>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "update/chunk_hasher.h"
#include "update/part_files.h"
#include "update/relative_path.h"
#include "update/verify.h"

namespace vantir {

namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& path) {
  return path_to_utf8(path);
}

// The part name for a file name: its extension replaced by "part" (".config" has none).
template <class String>
String part_name(const String& name) {
  using Char = typename String::value_type;
  static constexpr Char kPart[] = {'.', 'p', 'a', 'r', 't', 0};
  const size_t dot = name.rfind(Char('.'));
  if (dot == String::npos || dot == 0) return name + kPart;
  return name.substr(0, dot) + kPart;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::unordered_set<std::string> names_in_build(std::span<const FileEntry> build) {
  std::unordered_set<std::string> names;
  std::vector<std::string_view> components;
  for (const FileEntry& entry : build) {
    if (!split_relative_path(entry.path, components)) continue;
    while (!components.empty()) {
      names.insert(path_key(components));
      components.pop_back();
    }
  }
  return names;
}

// A download must never write into a file it has not verified (a target named x.part, another
// file of the build), nor two transfers into one part file.
fs::path part_path_avoiding(const fs::path& target, std::vector<std::string_view> components,
                            const std::unordered_set<std::string>& taken,
                            const std::unordered_set<std::string>& busy, std::string* key_out) {
  const std::string own = path_key(components);
  const std::string name(components.back());
  components.pop_back();
  const std::string folder = components.empty() ? std::string() : path_key(components) + "/";
  for (int attempt = 0;; ++attempt) {
    std::string candidate = attempt == 0   ? part_name(name)
                            : attempt == 1 ? name + ".part"
                                           : name + "." + std::to_string(attempt - 1) + ".part";
    std::string key = folder + lowered(candidate);
    if (key != own && !taken.contains(key) && !busy.contains(key)) {
      if (key_out != nullptr) *key_out = std::move(key);
      return target.parent_path() / utf8_to_path(candidate);
    }
  }
}

Status replace_target(const fs::path& part, const fs::path& target) {
  // The rename replaces an old target in one step, so the target never goes missing; only
  // what it cannot replace (an empty folder in its place, say) is removed first.
  if (!platform::rename_replace(part, target)) {
    std::error_code ignored;
    fs::remove(target, ignored);
    if (auto moved = platform::rename_replace(part, target); !moved) {
      return fail("cannot replace " + display(target) + ": " + moved.error());
    }
  }
  return {};
}

namespace {

// The receive buffers (kReadBufferSize each), kept for a whole list of files.
using Buffers = std::unique_ptr<char[]>;

Buffers make_buffers() {
  return std::make_unique_for_overwrite<char[]>(ChunkHasher::kBuffers * kReadBufferSize);
}

Status download_through(UpdateClient& client, const std::string& url, const fs::path& target,
                        const fs::path& part, std::string_view expected_sha256,
                        SharedState* progress, bool executable, const Buffers& buffers) {
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return fail("cannot create " + display(folder) + ": " + platform::error_code_text(error));
    }
  }

  auto response = client.get(url);
  if (!response) return fail("download failed (" + url + "): " + response.error());

  auto created = platform::File::create_new(part, executable);
  if (!created) return fail("cannot write " + display(part) + ": " + created.error());
  platform::File out = std::move(created.value());

  // Chunks are hashed on the other thread while the next ones arrive in the other buffers.
  ChunkHasher hasher;
  for (size_t which = 0;; which = (which + 1) % ChunkHasher::kBuffers) {
    char* buffer = buffers.get() + which * kReadBufferSize;
    const auto got = response->read(std::span<char>(buffer, kReadBufferSize));
    if (!got) return fail("download interrupted: " + got.error());
    const size_t size = *got;
    if (size == 0) break;
    hasher.add(buffer, size);
    if (auto written = out.write_all(std::span<const char>(buffer, size)); !written) {
      return fail("disk write failed: " + written.error());
    }
    if (progress != nullptr) {
      progress->write([size](LauncherState& state) { state.downloaded_bytes += size; });
    }
  }
  // A file system may report a failed write only here; the data would be missing on disk.
  if (auto closed = out.close(); !closed) return fail("disk write failed: " + closed.error());
  const std::string digest = hasher.finish_hex();

  std::error_code ignored;
  if (!digests_match(digest, expected_sha256)) {
    fs::remove(part, ignored);
    return fail(display(target) + " is damaged (checksum mismatch); please try again");
  }
  return replace_target(part, target);
}

}  // namespace

fs::path part_path_for(const fs::path& target) {
  return target.parent_path() / part_name(target.filename().native());
}

Status download_file(UpdateClient& client, const std::string& url, const fs::path& target,
                     std::string_view expected_sha256, SharedState* progress, bool executable) {
  fs::path part = part_path_for(target);
  // A target named x.part would otherwise be written before its digest is checked.
  if (part == target) part += ".part";
  return download_through(client, url, target, part, expected_sha256, progress, executable,
                          make_buffers());
}

}  // namespace vantir
