// The window's side of the run lock: take it, or ask the background run holding it to stop.
#include "worker/data_folder_lock.h"

#include <system_error>
#include <thread>

#include "model/language.h"
#include "platform/atomic_write.h"

namespace vantir {
namespace fs = std::filesystem;

Status DataFolderLock::take(const fs::path& data_dir) {
  const std::lock_guard guard(mutex_);
  if (lock_) return {};
  std::error_code ignored;
  fs::create_directories(data_dir, ignored);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    auto taken = platform::try_lock_run(data_dir / kRunLockFile);
    // A data folder that cannot hold the lock cannot hold the game's records either: the run
    // says why when it writes them.
    if (!taken) return {};
    if (taken->has_value()) {
      lock_ = std::move(**taken);
      clear_stop_request(data_dir);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      clear_stop_request(data_dir);
      // kRunBusyText, written out so that the catalogs find it.
      return fail(
          msg("Another update of Vantir Online is still running. Press Retry in a moment."));
    }
    // Written again while waiting: a background run that started meanwhile clears an old
    // request when it begins.
    (void)platform::write_file_atomically(data_dir / kStopRequestFile, "stop\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void DataFolderLock::release() {
  const std::lock_guard guard(mutex_);
  lock_.reset();
}

bool stop_requested(const fs::path& data_dir) {
  std::error_code error;
  return fs::exists(data_dir / kStopRequestFile, error);
}

void clear_stop_request(const fs::path& data_dir) {
  std::error_code ignored;
  fs::remove(data_dir / kStopRequestFile, ignored);
}

}  // namespace vantir
