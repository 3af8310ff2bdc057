// Folder facts on Linux; the write probe uses O_EXCL | O_NOFOLLOW, so nothing that was already
// there is written.
#include "platform/folder_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"

namespace vantir::platform {

bool is_existing_folder(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status probe_write(const std::filesystem::path& folder, std::string_view name) {
  const auto probe = folder / name;
  // unlink removes a link itself, never what it points to.
  ::unlink(probe.c_str());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Status probe_new_folder(const std::filesystem::path& folder, std::string_view name) {
  const auto probe = folder / name;
  // A link or file goes with unlink, an empty folder left by an earlier run with rmdir; neither
  // follows a link.
  ::unlink(probe.c_str());
  ::rmdir(probe.c_str());
  if (::mkdir(probe.c_str(), 0700) != 0) return fail(os_error_text(errno));
  // The folder is opened without following a link, and the file is made relative to it, so a
  // link swapped in meanwhile is never written through.
  const int dir = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    const int error = errno;
    ::rmdir(probe.c_str());
    return fail(os_error_text(error));
  }
  const std::string file(name);
  const int fd =
      ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
    ::unlinkat(dir, file.c_str(), 0);
  }
  ::close(dir);
  ::rmdir(probe.c_str());
  if (fd < 0) return fail(os_error_text(error));
  return {};
}

}  // namespace vantir::platform
