// The menu and the dialogs that cover the main view.
#pragma once

#include "ui/view_state.h"

namespace vantir {

// Paints `view.overlay` in the current window, which covers the whole 960 x 540 canvas above the
// main view, and returns what the player asked for. Escape, and a click beside the menu, ask
// to close it.
ViewAction draw_overlay(const ViewState& view, ViewFields& fields);

}  // namespace vantir
