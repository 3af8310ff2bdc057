// The patch-notes panel: the game version and the manifest's news as a scrolling bulleted list.
#pragma once

#include <string>
#include <vector>

#include <imgui.h>

#include "model/launcher_state.h"

namespace vantir {

// The panel on (24,178)-(408,432) of the canvas whose top-left corner is `origin`.
void draw_patch_notes_panel(ImDrawList* painter, ImVec2 origin, Phase phase,
                            const std::string& game_version,
                            const std::vector<std::string>& patch_notes);

// The content of the list's scroll area (the current window).
void draw_news_list(Phase phase, const std::vector<std::string>& patch_notes);

}  // namespace vantir
