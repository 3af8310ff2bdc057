// Free space on Linux: the blocks an unprivileged user may still fill.
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/error_text.h"

namespace vantir::platform {

Result<uint64_t> free_space_for_user(const std::filesystem::path& folder) {
  struct statvfs info {};
  while (::statvfs(folder.c_str(), &info) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  // f_bavail leaves out the blocks reserved for root, which the player cannot use.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace vantir::platform
