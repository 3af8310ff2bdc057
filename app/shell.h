// The window shell: the GLFW window, the OpenGL renderer, the frame loop and the hand-off to
// LauncherApp.
#pragma once

#include <optional>

#include "app/command_line.h"
#include "model/launcher_state.h"

namespace vantir {

// Opens the launcher's window and runs it until it closes. Returns the exit status: 0 after the
// window closed, 1 when the window shell could not start ("Error: ..." on standard error).
int run_launcher(const std::optional<ScreenshotArgs>& screenshot);

// For measurements: the normal window showing a fixed state, with no worker, closed after
// `seconds`.
int run_window_showing(const LauncherState& state, double seconds);

}  // namespace vantir
