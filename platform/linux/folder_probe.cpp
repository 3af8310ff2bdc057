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

}  // namespace vantir::platform
