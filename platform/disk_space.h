// Free space on a volume.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace vantir::platform {

// Bytes available to this user on the volume holding `folder` (statvfs f_bavail x f_frsize on
// Linux, GetDiskFreeSpaceExW on Windows). The error is the system's text.
Result<uint64_t> free_space_for_user(const std::filesystem::path& folder);

}  // namespace vantir::platform
