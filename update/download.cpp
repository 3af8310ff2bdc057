// File download: each body streams into a part file beside its target while it is hashed, and
// only a body whose digest matches replaces the target.
#include "update/download.h"

#include <memory>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "update/chunk_hasher.h"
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

// Every file and folder a build names, as path keys.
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

// The usual part file, unless that is the target itself (a file named x.part) or another name
// of the build: a download must never write into a file it has not verified.
fs::path part_path_avoiding(const fs::path& target, std::vector<std::string_view> components,
                            const std::unordered_set<std::string>& taken) {
  const std::string own = path_key(components);
  const std::string name(components.back());
  components.pop_back();
  const std::string folder = components.empty() ? std::string() : path_key(components) + "/";
  for (int attempt = 0;; ++attempt) {
    std::string candidate = attempt == 0   ? part_name(name)
                            : attempt == 1 ? name + ".part"
                                           : name + "." + std::to_string(attempt - 1) + ".part";
    const std::string key = folder + lowered(candidate);
    if (key != own && !taken.contains(key)) {
      return target.parent_path() / utf8_to_path(candidate);
    }
  }
}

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
  // The rename replaces an old target in one step, so the target never goes missing; only
  // what it cannot replace (an empty folder in its place, say) is removed first.
  if (!platform::rename_replace(part, target)) {
    fs::remove(target, ignored);
    if (auto moved = platform::rename_replace(part, target); !moved) {
      return fail("cannot replace " + display(target) + ": " + moved.error());
    }
  }
  return {};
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

Status download_files(UpdateClient& client, std::string_view base, const fs::path& game_dir,
                      const std::vector<FileEntry>& files, VerifiedCache& cache, SharedState& state,
                      std::span<const FileEntry> build_files) {
  uint64_t total = 0;
  for (const FileEntry& entry : files) {
    // A hostile manifest's sizes must not wrap the total round to a small number.
    total = entry.size > ~uint64_t{0} - total ? ~uint64_t{0} : total + entry.size;
  }
  state.write([&](LauncherState& s) {
    s.total_bytes = total;
    s.downloaded_bytes = 0;
    if (!files.empty()) s.phase = Phase::Downloading;
  });
  if (files.empty()) return {};

  const auto taken =
      names_in_build(build_files.empty() ? std::span<const FileEntry>(files) : build_files);
  const Buffers buffers = make_buffers();
  std::vector<std::string_view> components;
  for (const FileEntry& entry : files) {
    // The list normally comes from verification; a path it would reject never reaches the disk.
    if (!split_relative_path(entry.path, components)) {
      return fail("Unsafe path in update: " + entry.path);
    }
    fs::path target = game_dir;
    for (const std::string_view component : components) target /= utf8_to_path(component);

    std::string status = "Downloading " + entry.path + "\u2026";
    state.write([&](LauncherState& s) { s.status = std::move(status); });

    const fs::path part = part_path_avoiding(target, components, taken);
    if (auto done = download_through(client, file_url(base, entry), target, part, entry.sha256,
                                     &state, entry.exec, buffers);
        !done) {
      return done;
    }
    const auto info = platform::file_info(target);
    cache.files[entry.path] = VerifiedEntry{entry.size, info ? info->modified : 0, entry.sha256};
  }
  return {};
}

}  // namespace vantir
