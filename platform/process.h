// Facts about the running process.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace vantir::platform {

uint32_t process_id();

// The full path of the running program file.
Result<std::filesystem::path> running_executable();

}  // namespace vantir::platform
