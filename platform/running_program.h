// Whether a program file is running: the game must never have its files replaced under it.
#pragma once

#include <filesystem>

namespace vantir::platform {

// True when a process of this user runs the program file `program` (compared as full paths; a
// process whose file was replaced while it ran still counts). Processes that cannot be looked
// at (another user's) are not counted.
bool program_is_running(const std::filesystem::path& program);

}  // namespace vantir::platform
