// The install panel shown while the player must choose where to install.
#pragma once

#include <cstdint>

#include "app/launcher_app.h"

namespace vantir {

// Paints the panel on (440,178)-(936,432) of the current window and returns whether Install
// may be enabled (the folder check found no error).
bool draw_install_panel(LauncherApp& app, uint64_t required_bytes);

// Browse: the system's folder picker, owned by `window` and opening at the nearest existing
// folder of the install text. A picked folder becomes the install text (with the game's own
// folder added unless it is already there); cancelling changes nothing.
void choose_install_folder(LauncherApp& app, GLFWwindow* window);

}  // namespace vantir
