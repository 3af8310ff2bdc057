// The install panel: until the folder check is built, a framed panel with its heading and an
// Install that stays disabled.
#include "ui/install_panel.h"

#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {

bool draw_install_panel(LauncherApp& app, uint64_t required_bytes) {
  (void)app;
  (void)required_bytes;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetWindowPos();
  paint_panel(painter, ImRect(o.x + 440, o.y + 178, o.x + 936, o.y + 432));
  const TextLayout heading = layout_text("Install Location", title_font(18), kNoWrap, 1, 1.0f);
  paint_text_with_shadow(painter, o.x + 458, o.y + 192, *heading, palette::kGold, 1.5f);
  return false;
}

}  // namespace vantir
