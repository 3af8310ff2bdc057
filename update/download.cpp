// File download: each body streams into a part file beside its target while it is hashed, and
// only a body whose digest matches replaces the target.
#include "update/download.h"

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>

#include "base/unicode.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "update/relative_path.h"
#include "update/verify.h"

namespace vantir {

namespace {

namespace fs = std::filesystem;

// Hashes chunks on a second thread while the caller receives and writes the next one. The
// caller alternates two buffers: add() returns once the chunk before is hashed, so the buffer
// it lived in may be refilled. Small bodies are hashed in place: starting a thread per file
// would cost more than it saves.
class ChunkHasher {
 public:
  ChunkHasher() = default;
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;
  ~ChunkHasher() {
    if (thread_.joinable()) stop();
  }

  // `data` must stay unchanged until the next add() or finish_hex() returns.
  void add(const char* data, size_t size) {
    if (!thread_.joinable() && (inline_bytes_ < kInlineBytes || !start())) {
      sha_.update(data, size);
      inline_bytes_ += size;
      return;
    }
    await_hashed(submitted_);
    data_ = data;
    size_ = size;
    ++submitted_;
    requested_.store(submitted_, std::memory_order_release);
    requested_.notify_one();
  }

  std::string finish_hex() {
    if (thread_.joinable()) {
      await_hashed(submitted_);
      stop();
    }
    return sha_.finish_hex();
  }

 private:
  static constexpr uint64_t kInlineBytes = uint64_t{1} << 20;
  static constexpr uint64_t kStop = ~uint64_t{0};
  // Chunks take tens of microseconds; a short spin saves a sleep and wake-up on most of them.
  static constexpr int kSpins = 4000;

  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (...) {
      return false;  // No thread to be had: hash in place.
    }
  }

  void stop() {
    requested_.store(kStop, std::memory_order_release);
    requested_.notify_one();
    thread_.join();
  }

  void await_hashed(uint64_t count) {
    for (int spin = 0;; ++spin) {
      const uint64_t done = hashed_.load(std::memory_order_acquire);
      if (done >= count) return;
      if (spin >= kSpins) hashed_.wait(done, std::memory_order_acquire);
    }
  }

  void run() {
    uint64_t seen = 0;
    for (int spin = 0;; ++spin) {
      const uint64_t wanted = requested_.load(std::memory_order_acquire);
      if (wanted == kStop) return;
      if (wanted == seen) {
        if (spin >= kSpins) requested_.wait(seen, std::memory_order_acquire);
        continue;
      }
      sha_.update(data_, size_);
      seen = wanted;
      spin = 0;
      hashed_.store(seen, std::memory_order_release);
      hashed_.notify_one();
    }
  }

  platform::Sha256 sha_;
  uint64_t inline_bytes_ = 0;
  std::thread thread_;
  // Written by the caller before `requested_` is raised, read by the thread after it sees that.
  const char* data_ = nullptr;
  size_t size_ = 0;
  uint64_t submitted_ = 0;
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> hashed_{0};
};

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

Status download_through(UpdateClient& client, const std::string& url, const fs::path& target,
                        const fs::path& part, std::string_view expected_sha256,
                        SharedState* progress, bool executable) {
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

  auto created = platform::File::create(part, executable);
  if (!created) return fail("cannot write " + display(part) + ": " + created.error());
  platform::File out = std::move(created.value());

  // Two buffers: one is hashed on the other thread while the next chunk arrives in the second.
  const auto buffers = std::make_unique<char[]>(2 * kReadBufferSize);
  ChunkHasher hasher;
  for (size_t which = 0;; which ^= 1) {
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
  fs::remove(target, ignored);
  if (auto moved = platform::rename_replace(part, target); !moved) {
    return fail("cannot replace " + display(target) + ": " + moved.error());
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
  return download_through(client, url, target, part, expected_sha256, progress, executable);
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
                                     &state, entry.exec);
        !done) {
      return done;
    }
    const auto info = platform::file_info(target);
    cache.files[entry.path] = VerifiedEntry{entry.size, info ? info->modified : 0, entry.sha256};
  }
  return {};
}

}  // namespace vantir
