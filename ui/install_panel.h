// The install panel shown while the player must choose where to install.
#pragma once

#include <cstdint>

#include "app/launcher_app.h"

namespace vantir {

// Paints the panel on (440,178)-(936,432) of the current window and returns whether Install
// may be enabled (the folder check found no error).
bool draw_install_panel(LauncherApp& app, uint64_t required_bytes);

}  // namespace vantir
