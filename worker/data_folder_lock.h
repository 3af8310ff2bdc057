// One run at a time per data folder: the window holds the folder's run lock for as long as it is
// open, and a background run holds it for its run. A window that finds a background run asks it
// to stop and takes over its part files.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "platform/run_lock.h"

namespace vantir {

// The lock file and the stop request, in the data folder.
inline constexpr const char* kRunLockFile = "run.lock";
inline constexpr const char* kStopRequestFile = "run.stop";

// How long a window waits for a background run to stop before it gives up.
inline constexpr std::chrono::milliseconds kTakeOverWait{5000};

inline constexpr char kRunBusyText[] =
    "Another update of Vantir Online is still running. Press Retry in a moment.";

// The window's hold on the data folder, taken by its first run and kept until it closes.
class DataFolderLock {
 public:
  explicit DataFolderLock(std::chrono::milliseconds wait = kTakeOverWait) : wait_(wait) {}

  // Takes the lock when this window does not hold it yet. While a background run holds it, asks
  // that run to stop (the stop request, renewed while waiting) and waits up to the wait given
  // for it to end; then fails with kRunBusyText.
  Status take(const std::filesystem::path& data_dir);
  // Lets go of it: the launcher hands over to the new one it installed, which takes it next.
  void release();

 private:
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::optional<platform::RunLock> lock_;
};

// Whether a window asked the background run to stop (the stop request exists).
bool stop_requested(const std::filesystem::path& data_dir);
// Removes the stop request; one that is not there is fine.
void clear_stop_request(const std::filesystem::path& data_dir);

}  // namespace vantir
