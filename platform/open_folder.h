// Showing a folder in the system's file manager.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vantir::platform {

// Opens `folder` in the file manager and does not wait for it: xdg-open on Linux, the shell's
// "open" verb on Windows. The path is handed over as one argument, never through a shell.
Status open_folder(const std::filesystem::path& folder);

}  // namespace vantir::platform
