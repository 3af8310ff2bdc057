// Whole-file replacement on Linux: mkstemp beside the target, fsync, rename(2).
#include "platform/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"

namespace vantir::platform {

namespace {

Status give_up(int fd, const std::string& temp, int error) {
  if (fd >= 0) ::close(fd);
  ::unlink(temp.c_str());
  return fail(os_error_text(error));
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                             Durability durability) {
  std::string temp = target.native() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));

  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return give_up(fd, temp, errno);
    }
    contents.remove_prefix(static_cast<size_t>(written));
  }
  // Without the flush a crash soon after the rename could leave an empty file in its place.
  const bool now = durability == Durability::flushed;
  if (now && ::fsync(fd) != 0) return give_up(fd, temp, errno);
  if (::close(fd) != 0) return give_up(-1, temp, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(-1, temp, errno);
  if (!now) return {};

  // Best effort: make the rename itself survive a crash.
  const std::filesystem::path folder = target.parent_path();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status flush_file_system(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  const int done = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (done != 0) return fail(os_error_text(error));
  return {};
}

}  // namespace vantir::platform
