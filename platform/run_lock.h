// One run at a time per data folder: an exclusive lock on a file in it. The system drops the
// lock when its holder ends, so a killed run never leaves it held.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace vantir::platform {

class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  bool held() const;

 private:
  friend Result<std::optional<RunLock>> try_lock_run(const std::filesystem::path& file);
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE; INVALID_HANDLE_VALUE is never kept
#else
  int fd_ = -1;
#endif
};

// Takes the lock on `file` (created when missing, never through a link) without waiting: none
// when another run holds it; an error when the file cannot be opened.
Result<std::optional<RunLock>> try_lock_run(const std::filesystem::path& file);

}  // namespace vantir::platform
