// The system's temporary folder.
#pragma once

#include <filesystem>

namespace vantir::platform {

// TMPDIR or /tmp on Linux, GetTempPathW on Windows. Never fails.
std::filesystem::path temp_dir();

}  // namespace vantir::platform
