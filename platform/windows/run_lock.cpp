// The run lock on Windows: LockFileEx on one byte of the file, which another handle (of this
// process or another) cannot take while it is held.
#include "platform/run_lock.h"

#include <windows.h>

#include <utility>

#include "base/unicode.h"
#include "platform/error_text.h"

namespace vantir::platform {

// A run lock lasts as long as the open handle a RunLock owns: try_lock_run opens the file, locks
// it and passes the handle on, and closing that handle ends the lock. Moving leaves null in the
// source, so one object closes each handle.
RunLock::RunLock(RunLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Closing the handle releases its locks.
RunLock::~RunLock() {
  if (handle_) ::CloseHandle(handle_);
}

bool RunLock::held() const { return handle_ != nullptr; }

Result<std::optional<RunLock>> try_lock_run(const std::filesystem::path& file) {
  // Sharing everything lets a second launcher open the file too and get as far as LockFileEx,
  // which tells "already held" from a real failure. The reparse flag opens a link itself, not its
  // target, so the check below can see it.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail("cannot open " + path_to_utf8(file) + ": " + os_error_text(last_os_error()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    return fail("cannot open " + path_to_utf8(file) + ": it is a link");
  }
  OVERLAPPED at{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change the last error.
    const int error = last_os_error();
    ::CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      // Held elsewhere is no failure: the result succeeds with an empty optional.
      return std::optional<RunLock>();
    }
    return fail("cannot lock " + path_to_utf8(file) + ": " + os_error_text(error));
  }
  RunLock lock;
  lock.handle_ = handle;
  return std::optional<RunLock>(std::move(lock));
}

}  // namespace vantir::platform
