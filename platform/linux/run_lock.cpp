// The run lock on Linux: flock(2), which belongs to the open file, so two opens in one process
// exclude each other as two processes do.
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/unicode.h"
#include "platform/error_text.h"

namespace vantir::platform {

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunLock::held() const { return fd_ >= 0; }

Result<std::optional<RunLock>> try_lock_run(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail("cannot open " + path_to_utf8(file) + ": " + os_error_text(last_os_error()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = last_os_error();
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<RunLock>();
    return fail("cannot lock " + path_to_utf8(file) + ": " + os_error_text(error));
  }
  RunLock lock;
  lock.fd_ = fd;
  return std::optional<RunLock>(std::move(lock));
}

}  // namespace vantir::platform
