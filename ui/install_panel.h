// The install panel shown while the player must choose where to install.
#pragma once

#include <cstdint>

#include "ui/view_state.h"

struct GLFWwindow;

namespace vantir {

// Paints the panel on (440,178)-(936,432) of the current window and returns whether Install
// may be enabled (the folder check found no error). Browse sets `action`.
bool draw_install_panel(InstallFields& fields, KeyboardFocus& focus, uint64_t required_bytes,
                        ViewAction& action);

// Browse: the system's folder picker, owned by `window` and opening at the nearest existing
// folder of the install text. A picked folder becomes the install text (with the game's own
// folder added unless it is already there); cancelling changes nothing.
void choose_install_folder(InstallFields& fields, GLFWwindow* window);

}  // namespace vantir
