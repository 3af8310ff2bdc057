// The install panel: where the game goes, the verdict on that folder, and the shortcut choices.
#include "ui/install_panel.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/unicode.h"
#include "model/data_locations.h"
#include "model/language.h"
#include "model/size_text.h"
#include "platform/folder_picker.h"
#include "ui/install_check.h"
#include "ui/native_window.h"
#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

constexpr std::string_view kPickerTitle = text_id("Choose where to install Vantir Online");
// What the second shortcut is called where the player will look for it.
#ifdef _WIN32
constexpr std::string_view kMenuShortcutLabel = text_id("Create a Start Menu shortcut");
#else
constexpr std::string_view kMenuShortcutLabel = text_id("Create a menu entry");
#endif

// Positions on the 960 x 540 canvas, moved to the window's place on the screen.
struct Canvas {
  ImDrawList* painter;
  ImVec2 origin;

  ImVec2 at(float x, float y) const { return {origin.x + x, origin.y + y}; }
  ImRect rect(float x0, float y0, float x1, float y1) const { return {at(x0, y0), at(x1, y1)}; }
};

// A frameless, transparent child area exactly on the given rectangle.
bool begin_child_area(const Canvas& c, const char* id, float x0, float y0, float x1, float y1) {
  ImGui::SetCursorScreenPos(c.at(x0, y0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool open =
      ImGui::BeginChild(id, ImVec2(x1 - x0, y1 - y0), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                            ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar();
  return open;
}

// Around the check boxes and the path box: close, since their rows lie close together.
constexpr float kFieldFocusGap = 3.0f;

void draw_path_field(const Canvas& c, InstallFields& fields, KeyboardFocus& focus) {
  constexpr float kWidth = 798 - 466;
  constexpr float kHeight = 284 - 264;
  constexpr float kFontSize = 15;
  ImGuiID id = 0;
  if (begin_child_area(c, "##install_path_area", 466, 264, 798, 284)) {
    id = ImGui::GetID("##install_path");
    // Reached by Tab, or pressed with Enter or Space: editing starts with the next frame.
    if (focus.control(id, true) || focus.arrived(id)) ImGui::SetKeyboardFocusHere();
    ImGui::PushFont(find_font(body_font(kFontSize)));
    // No frame of its own: the painted path box is the frame. The padding centres one line of
    // text in the area's height.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (kHeight - kFontSize) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::kTransparent);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, palette::kTransparent);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, palette::kTransparent);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::kParchment);
    ImGui::SetNextItemWidth(kWidth);
    // Tab belongs to the window's focus, not to the toolkit's tabbing between text fields.
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    ImGui::InputText("##install_path", &fields.dir_text);
    ImGui::PopItemFlag();
    // Left by Tab only now, so that characters typed just before the Tab still arrive.
    if (focus.leaves_editing() && ImGui::GetActiveID() == id) {
      ImGui::ClearActiveID();
    } else if (ImGui::IsItemActive()) {
      focus.editing(id);
    }
    note_widget_text(fields.dir_text, body_font(kFontSize));
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  }
  ImGui::EndChild();
  if (focus.has_focus(id)) paint_focus_ring(c.painter, c.rect(458, 258, 806, 290), kFieldFocusGap);
}

void draw_shortcut_box(const Canvas& c, KeyboardFocus& focus, const char* id,
                       const std::string& label, float y0, float y1, bool& value) {
  ImGuiID box = 0;
  ImRect item;
  if (begin_child_area(c, id, 458, y0, 918, y1)) {
    box = ImGui::GetID(label.c_str());
    // The toolkit draws the label itself: laid out once so that the characters the embedded
    // fonts lack are asked for from the system's.
    (void)layout_text(label, body_font(15), kNoWrap, 1);
    if (focus.control(box, true)) value = !value;
    ImGui::PushFont(find_font(body_font(15)));
    // The restyle belongs to this row only.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, black_alpha(170));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, black_alpha(170));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, black_alpha(170));
    ImGui::PushStyleColor(ImGuiCol_Border, palette::kBronze);
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, palette::kTransparent);
    // ImGui's own mark is as thick as the box allows; ours is painted at 2 points below.
    ImGui::PushStyleColor(ImGuiCol_CheckMark, palette::kTransparent);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::kParchment);
    const float height = ImGui::GetFrameHeight();
    ImGui::SetCursorPosY(((y1 - y0) - height) / 2);
    ImGui::Checkbox(label.c_str(), &value);
    item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (value) {
      const ImVec2 min = item.Min;
      paint_check_mark(ImGui::GetWindowDrawList(),
                       ImRect(min, ImVec2(min.x + height, min.y + height)), palette::kPaleGold);
    }
    ImGui::PopStyleColor(7);
    ImGui::PopStyleVar();
    ImGui::PopFont();
  }
  ImGui::EndChild();
  // On the panel's painter: the row's own area would clip the ring.
  if (focus.has_focus(box)) paint_focus_ring(c.painter, item, kFieldFocusGap);
}

// The messages under the path, each 2 points below the previous one.
void paint_messages(const Canvas& c, const FolderCheck& check, uint64_t required_bytes) {
  float y = 300;
  auto message = [&](const std::string& text, ImU32 colour) {
    const TextLayout laid_out = layout_text(text, body_font(14), 460, 2);
    paint_text(c.painter, c.at(458, y), *laid_out, colour);
    y += laid_out->max.y + 2;
  };
  if (check.error) {
    message(shown_text(*check.error, check.error_message), palette::kErrorRed);
    return;
  }
  std::string needs = render(msg("Needs {size}").size("size", required_bytes));
  if (check.free_space_known) {
    needs += "  \u00B7  " + render(msg("{size} free on this drive").size("size", check.free_bytes));
  }
  message(needs, palette::kMuted);
  if (check.warning) message(shown_text(*check.warning, check.warning_message), palette::kGold);
}

}  // namespace

void choose_install_folder(InstallFields& fields, GLFWwindow* window) {
  platform::FolderPickerRequest request;
  request.owner = native_window_handle(window);
  request.title = tr(kPickerTitle);
  request.initial_folder = nearest_existing_folder(fields.dir_text);
  const auto picked = platform::pick_folder(request);
  if (!picked) return;
  fields.dir_text = path_to_utf8(game_folder_for(*picked));
}

bool draw_install_panel(InstallFields& fields, KeyboardFocus& focus, uint64_t required_bytes,
                        ViewAction& action) {
  const Canvas c{ImGui::GetWindowDrawList(), ImGui::GetWindowPos()};

  paint_panel(c.painter, c.rect(440, 178, 936, 432));
  const TextLayout heading = layout_text(tr("Install Location"), title_font(18), kNoWrap, 1, 1.0f);
  paint_text_with_shadow(c.painter, c.at(458, 192).x, c.at(458, 192).y, *heading, palette::kGold,
                         1.5f);
  paint_gradient_rect(c.painter, c.rect(456, 222, 920, 223), palette::kBronze,
                      premultiplied(32, 26, 15, 77), GradientDirection::Horizontal);
  const TextLayout prompt =
      layout_text(tr("The game will be installed in this folder:"), body_font(14.5f), kNoWrap);
  paint_text(c.painter, c.at(458, 234), *prompt, palette::kMuted);

  c.painter->AddRectFilled(c.at(458, 258), c.at(806, 290), black_alpha(160));
  c.painter->AddRect(c.at(458, 258), c.at(806, 290), palette::kDarkBronze, 0.0f, 0, 1.0f);
  draw_path_field(c, fields, focus);

  if (ornate_button(c.painter, c.rect(818, 258, 918, 290), tr("Browse\u2026"), 14, true, false,
                    {&focus})) {
    action = ViewAction::Browse;
  }

  // Once per distinct text: the check touches the disk, the frame must not.
  if (!fields.folder_check || fields.folder_check->source_text != fields.dir_text) {
    fields.folder_check = check_install_folder(fields.dir_text, required_bytes);
  }
  paint_messages(c, *fields.folder_check, required_bytes);

  draw_shortcut_box(c, focus, "##desktop_shortcut", tr("Create a desktop shortcut"), 362, 386,
                    fields.desktop_shortcut);
  draw_shortcut_box(c, focus, "##start_menu_shortcut", tr(kMenuShortcutLabel), 390, 414,
                    fields.start_menu_shortcut);
  return !fields.folder_check->error.has_value();
}

}  // namespace vantir
