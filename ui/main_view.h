// The launcher's one view, drawn completely every frame from the frame's copy of the state.
#pragma once

#include <string_view>

#include "base/message.h"
#include "ui/view_state.h"

namespace vantir {

// The product's one-line tagline under the wordmark.
inline constexpr std::string_view kTagline = text_id("Forge your legend in the shattered realms");

// The heading over the status band: the phase's own, except over a game that would not start,
// which is no failed update.
std::string_view status_heading(const LauncherState& state, bool paused = false);

// Paints the view on the current window's 960 x 540 content area: header, patch notes, the
// install panel while a folder must be chosen, and the status band with its button. Returns
// what the player asked for in this frame.
ViewAction draw_main_view(const ViewState& view, ViewFields& fields);

}  // namespace vantir
