// Showing a folder in the system's file manager.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vantir::platform {

// Opens `folder` in the file manager: xdg-open on Linux, the shell's "open" verb on Windows. The
// path is handed over as one argument, never through a shell. A failure says what is missing:
// the folder, or a program that can open folders. On Linux this waits for xdg-open, which with
// some desktops lasts as long as the file manager: call it off the window's thread.
Status open_folder(const std::filesystem::path& folder);

}  // namespace vantir::platform
