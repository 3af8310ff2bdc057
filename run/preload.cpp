// Fetching a pre-load into the staging folder, and removing what no manifest pre-loads any more.
#include "run/preload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/unicode.h"
#include "fetch/run_sources.h"
#include "fetch/staging.h"
#include "fetch/transfers.h"
#include "run/download.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "release/local_records.h"
#include "release/relative_path.h"
#include "release/release_index.h"

namespace vantir {

namespace fs = std::filesystem;

namespace {

// The pre-load's release folder, when its version can name one.
std::optional<fs::path> preload_folder(const fs::path& game_dir, const Preload& preload) {
  const std::string sample(64, '0');
  const std::string path = staged_path(preload.version, sample);
  if (path.empty()) return std::nullopt;
  return staging_folder(game_dir) / utf8_to_path(preload.version);
}

// Copies the download's figures into the preload_* fields while it runs: the download writes
// the totals of a state of its own, which the window does not show.
class ProgressMirror {
 public:
  ProgressMirror(SharedState& from, SharedState& to, std::string version, uint64_t staged)
      : from_(from), to_(to), version_(std::move(version)), staged_(staged) {
    copy();
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        copy();
      }
    });
  }
  ProgressMirror(const ProgressMirror&) = delete;
  ProgressMirror& operator=(const ProgressMirror&) = delete;
  ~ProgressMirror() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    to_.write([](LauncherState& s) {
      s.preload_version.clear();
      s.preload_done = 0;
      s.preload_total = 0;
    });
  }

 private:
  void copy() {
    const LauncherState now = from_.snapshot();
    to_.write([&](LauncherState& s) {
      s.preload_version = version_;
      s.preload_total = staged_ + now.total_bytes;
      s.preload_done = staged_ + std::min(now.downloaded_bytes, now.total_bytes);
    });
  }

  SharedState& from_;
  SharedState& to_;
  std::string version_;
  uint64_t staged_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

Status preload_release(UpdateClient& client, std::string_view base, const fs::path& game_dir,
                       const PlatformBuild& build, const std::string& current_version,
                       const std::vector<std::string>& mirrors, SharedState& state,
                       TransferControl* control) {
  if (!build.preload || build.preload->version == current_version) return {};
  const Preload& preload = *build.preload;
  const std::optional<fs::path> folder = preload_folder(game_dir, preload);
  if (!folder) {
    return fail("the pre-loaded version " + preload.version + " cannot name a folder");
  }
  RunSources sources(download_sources(base, mirrors));
  // The manifest names the index's size: the limit is what it says, within the reader's own.
  const size_t files = static_cast<size_t>(std::min<uint64_t>(preload.index.size / 1024, 1u << 30));
  auto index = fetch_release_index(client, sources, preload.index, files);
  if (!index) return index.failure();

  std::unordered_set<std::string> installed;
  for (const FileEntry& entry : build.files) installed.insert(lowercase_digest(entry.sha256));
  std::vector<FileEntry> wanted;
  uint64_t staged = 0;
  for (const auto& [digest, entry] : index->files) {
    // The plain object's size is the file's: a file without one cannot be pre-loaded.
    if (installed.contains(digest) || !entry.plain) continue;
    const std::string path = staged_path(preload.version, digest);
    if (path.empty()) continue;
    // Only a whole file checked by its digest ever takes this name.
    if (const auto info = platform::file_info(target_path(game_dir, path));
        info && info->regular && info->size == entry.plain->size) {
      staged += entry.plain->size;
      continue;
    }
    wanted.push_back(FileEntry{path, entry.plain->size, digest, false});
  }
  std::sort(wanted.begin(), wanted.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  if (wanted.empty()) return {};

  SharedState own;
  // What the pre-load checked, kept beside its files: the update then takes them by rename
  // without hashing them again, as the verified cache vouches for installed files.
  VerifiedCache cache = load_verified_cache(*folder);
  Status fetched;
  {
    const ProgressMirror mirror(own, state, preload.version, staged);
    fetched = download_files(client, base, game_dir, wanted, cache, own, wanted, {}, mirrors,
                             control, preload.index);
  }
  if (fs::is_directory(*folder)) save_verified_cache(*folder, cache);
  return fetched;
}

std::vector<std::string> settle_staging(const fs::path& game_dir, const PlatformBuild& build,
                                        const std::string& current_version) {
  std::vector<std::string> lines;
  const fs::path staging = staging_folder(game_dir);
  std::optional<fs::path> keep;
  if (build.preload && build.preload->version != current_version) {
    keep = preload_folder(game_dir, *build.preload);
  }
  std::error_code error;
  if (!fs::is_directory(staging, error)) return lines;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    if (!keep || it->path() != *keep) gone.push_back(it->path());
  }
  for (const fs::path& path : gone) {
    std::error_code removed;
    fs::remove_all(path, removed);
    const std::string name = path_to_utf8(path.filename());
    if (removed) {
      lines.push_back("cannot remove the pre-load " + name + ": " +
                      platform::error_code_text(removed));
    } else {
      lines.push_back("removed the pre-load " + name + " from the staging folder");
    }
  }
  if (!keep) fs::remove(staging, error);
  return lines;
}

}  // namespace vantir
