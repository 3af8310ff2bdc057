// The window shell: the GLFW window, the OpenGL renderer, the frame loop and the hand-off to
// LauncherApp.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "model/launcher_state.h"

namespace vantir {

// Opens the launcher's window and runs it until it closes. Returns the exit status: 0 after the
// window closed, 1 when the window shell could not start ("Error: ..." on standard error).
int run_launcher(const std::optional<ScreenshotArgs>& screenshot, bool uninstall = false);

// What a window run did, for measurements; another thread may read it while the window runs.
struct WindowRunStats {
  std::atomic<unsigned> frames{0};        // frame updates
  std::atomic<unsigned> frames_drawn{0};  // of them, those rendered and swapped onto the screen
  std::atomic<float> zoom{0};             // pixels per point of the last frame
};

// The text written to standard error when the window shell could not start; empty otherwise.
const std::string& start_failure();

// For measurements: the normal window showing a fixed state, with no worker, closed after
// `seconds`.
int run_window_showing(const LauncherState& state, double seconds,
                       WindowRunStats* stats = nullptr);

}  // namespace vantir
