// Free space on Windows: what the user may still fill, quotas included.
#include "platform/disk_space.h"

#include <windows.h>

#include "platform/error_text.h"

namespace vantir::platform {

Result<uint64_t> free_space_for_user(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return fail(os_error_text(last_os_error()));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace vantir::platform
