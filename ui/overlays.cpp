// The menu under the header's Menu button, the speed-limit dialog and the uninstall dialogs,
// painted with the same kit as the main view.
//
// [SECTION] Canvas and small controls
// [SECTION] Menu
// [SECTION] Speed-limit dialog
// [SECTION] Uninstall dialogs
// [SECTION] Language list
#include "ui/overlays.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "model/language.h"
#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

// [SECTION] Canvas and small controls

struct Canvas {
  ImDrawList* painter;
  // Screen position of the canvas's top-left corner. draw_overlay takes it from the window's
  // position, so the layout numbers below stay in 960 x 540 canvas units wherever the window lies.
  ImVec2 origin;

  ImVec2 at(float x, float y) const { return {origin.x + x, origin.y + y}; }
  ImRect rect(float x0, float y0, float x1, float y1) const { return {at(x0, y0), at(x1, y1)}; }
  // A shadow of 0, the default, takes the plain painter. The position is canvas-relative in both
  // branches, so callers must not add the origin themselves.
  void text(float x, float y, const LaidOutText& t, ImU32 colour, float shadow = 0) const {
    if (shadow > 0) {
      paint_text_with_shadow(painter, origin.x + x, origin.y + y, t, colour, shadow);
    } else {
      paint_text(painter, at(x, y), t, colour);
    }
  }
};

// The same colour that button_look gives the label of a disabled button; change both together or
// disabled rows and buttons stop matching.
constexpr ImU32 kDisabledLabel = IM_COL32(0x7D, 0x71, 0x5F, 255);

// A clickable row or box: hit-tested through the toolkit, pressed by the pointer or the keys.
struct Press {
  bool pressed = false;
  // Stays false for a disabled control, since press_area returns before the hit test that would
  // set it.
  bool hovered = false;
  bool held = false;
};

// Joins two sources of a press: the mouse through ImGui's button behaviour and the keys through
// `focus`. A disabled control yields an all-false Press, even if the keyboard side reported
// something. Nothing is painted here, so callers can choose colours from the result before they
// draw.
Press press_area(KeyboardFocus& focus, const ImRect& rect, ImGuiID id, bool enabled) {
  Press result;
  // Asked before the enabled test, so that `focus` is told of disabled controls as well, together
  // with their flag.
  const bool by_key = focus.control(id, enabled);
  if (!enabled) {
    // The item is still registered under its id, but flagged so that ImGui does not let it be
    // clicked or navigated to.
    ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    ImGui::ItemAdd(rect, id);
    ImGui::PopItemFlag();
    return result;
  }
  // ItemAdd is false for an item that is clipped away. Hover, hold and click then stay false,
  // while a key press still counts through the merge below.
  if (ImGui::ItemAdd(rect, id)) {
    result.pressed = ImGui::ButtonBehavior(rect, id, &result.hovered, &result.held);
    // Reported before the key press is merged in, so `focus` does not hear of a press by its own
    // keys as a click.
    if (result.pressed) focus.clicked(id);
  }
  if (result.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  result.pressed = result.pressed || by_key;
  return result;
}

// A panel centred on the canvas over a dimmed view, with its heading and the rule under it.
// Returns the panel's top-left corner.
ImVec2 paint_dialog(const Canvas& c, float width, float height, std::string_view heading) {
  // Covers the whole canvas and comes first, so the dimming falls on the main view and not on the
  // panel painted after it.
  c.painter->AddRectFilled(c.at(0, 0), c.at(960, 540), black_alpha(150));
  // 480 and 270 are half the canvas. A dialog of 440 x 250 starts at (260, 145) and so ends at
  // (700, 395), with equal margins on opposite sides.
  const float x0 = 480 - width / 2, y0 = 270 - height / 2;
  paint_panel(c.painter, c.rect(x0, y0, x0 + width, y0 + height));
  // An opaque ground under the translucent panel: the view behind must not show through text.
  c.painter->AddRectFilled(c.at(x0 + 4, y0 + 4), c.at(x0 + width - 4, y0 + height - 4),
                           black_alpha(215));
  const TextLayout title = layout_text(heading, title_font(18), kNoWrap, 1, 1.0f);
  c.text(x0 + 18, y0 + 14, *title, palette::kGold, 1.5f);
  paint_gradient_rect(c.painter, c.rect(x0 + 16, y0 + 44, x0 + width - 16, y0 + 45),
                      palette::kBronze, premultiplied(32, 26, 15, 77),
                      GradientDirection::Horizontal);
  // The rule ends 45 below this corner, and the dialogs start their content at 56 or 58 below it.
  // A larger heading would need all of them moved.
  return {x0, y0};
}

// [SECTION] Menu

constexpr float kMenuLeft = 24, kMenuTop = 50, kMenuRight = 294;
constexpr float kMenuRow = 34, kMenuPad = 10;

// `id` keeps the row's identity (and the keyboard focus on it) when the language changes.
bool menu_entry(const Canvas& c, KeyboardFocus& focus, float y, std::string_view id,
                const std::string& label, std::string_view detail, bool enabled) {
  const ImRect row = c.rect(kMenuLeft + 8, y, kMenuRight - 8, y + kMenuRow);
  // Both ends are passed because a string_view need not end in a null character.
  const ImGuiID row_id = ImGui::GetID(id.data(), id.data() + id.size());
  const Press press = press_area(focus, row, row_id, enabled);
  if (press.hovered) {
    paint_gradient_rect(c.painter, row, premultiplied(64, 50, 34, 200),
                        premultiplied(32, 26, 19, 120), GradientDirection::Horizontal);
  }
  const ImU32 colour = !enabled        ? kDisabledLabel
                       : press.hovered ? palette::kPaleGold
                                       : palette::kParchment;
  const TextLayout text = layout_text(label, body_font(15.5f), kNoWrap, 1);
  // Centres the label in the row by its measured height. The extra unit while held makes the row
  // look pushed in.
  const float text_y = y + (kMenuRow - text->height()) / 2 + (press.held ? 1 : 0);
  c.text(kMenuLeft + 20, text_y, *text, colour, 1);
  if (!detail.empty()) {
    const TextLayout aside = layout_text(detail, body_font(13.5f), kNoWrap, 1);
    // Right-aligned by subtracting the measured width: the detail ends 20 inside the menu's right
    // edge, as the label starts 20 inside the left one.
    c.text(kMenuRight - 20 - aside->width(), y + (kMenuRow - aside->height()) / 2, *aside,
           palette::kMuted);
  }
  if (focus.has_focus(row_id)) paint_focus_ring(c.painter, row, 1.0f);
  return press.pressed;
}

// Paints the panel and then the rows from top to bottom, keeping the first action a row asks for.
// A press outside the panel closes the menu, but only if no row has already asked for something in
// this frame.
ViewAction draw_menu(const Canvas& c, const ViewState& view, KeyboardFocus& focus) {
  const MenuState& menu = view.menu;
  // Must equal the number of entry() calls below. It sets the panel's height, here 20 + 7 * 34 =
  // 258, and with it the area of the outside-click test. A row beyond it would hang below the
  // panel, and a press there would close the menu.
  constexpr int kEntries = 7;
  const float bottom = kMenuTop + 2 * kMenuPad + kEntries * kMenuRow;
  const ImRect panel = c.rect(kMenuLeft, kMenuTop, kMenuRight, bottom);
  paint_panel(c.painter, panel);
  c.painter->AddRectFilled(c.at(kMenuLeft + 4, kMenuTop + 4), c.at(kMenuRight - 4, bottom - 4),
                           black_alpha(215));

  ViewAction action = ViewAction::None;
  float y = kMenuTop + kMenuPad;
  // The untranslated label serves as the row's id and as the key for its translation. Each call
  // also moves y down, so the order of the calls is the order on screen.
  auto entry = [&](std::string_view label, std::string_view detail, bool enabled,
                   ViewAction asked) {
    // menu_entry stands first in the condition because it also paints the row. With the operands
    // swapped, the rows after a pressed one would be missing for that frame.
    if (menu_entry(c, focus, y, label, tr(label), detail, enabled) && action == ViewAction::None) {
      action = asked;
    }
    y += kMenuRow;
  };
  entry(text_id("Verify and repair files"), {}, menu.can_repair, ViewAction::Repair);
  entry(text_id("Download speed limit\u2026"), menu.speed_limit, true, ViewAction::EditSpeedLimit);
  entry(text_id("Open game folder"), {}, menu.game_folder_known, ViewAction::OpenGameFolder);
  entry(text_id("Open log folder"), {}, true, ViewAction::OpenLogFolder);
  entry(text_id("Update in the background"), menu.background_updates ? tr("On") : tr("Off"), true,
        ViewAction::ToggleBackgroundUpdates);
  entry(text_id("Uninstall\u2026"), {}, menu.can_uninstall, ViewAction::AskUninstall);
  entry(text_id("Language\u2026"), current_language().own_name, true, ViewAction::EditLanguage);

  // IsMouseClicked is true in the frame the button goes down. The whole panel counts as inside, so
  // a press on its padding or on a disabled row leaves the menu open.
  if (action == ViewAction::None && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
      !panel.Contains(ImGui::GetIO().MousePos)) {
    return ViewAction::CloseOverlay;
  }
  return action;
}

// [SECTION] Speed-limit dialog

// A check box with its label; the whole row takes the click. Returns where the label ends.
float check_row(const Canvas& c, KeyboardFocus& focus, float x, float y, std::string_view id,
                const std::string& label, bool& value) {
  const ImGuiID row_id = ImGui::GetID(id.data(), id.data() + id.size());
  // Laid out before the hit test because the clickable row is as wide as the box, the gap of 10
  // and this text together.
  const TextLayout text = layout_text(label, body_font(15), kNoWrap, 1);
  constexpr float kBox = 18;
  const ImRect row = c.rect(x, y, x + kBox + 10 + text->width(), y + kBox);
  const ImRect box = c.rect(x, y, x + kBox, y + kBox);
  // Flipped before the box is painted, so the mark already shows the new value in this frame.
  if (press_area(focus, row, row_id, true).pressed) value = !value;
  c.painter->AddRectFilled(box.Min, box.Max, black_alpha(170));
  c.painter->AddRect(box.Min, box.Max, palette::kBronze, 0.0f, 0, 1.0f);
  if (value) paint_check_mark(c.painter, box, palette::kPaleGold);
  c.text(x + kBox + 10, y + (kBox - text->height()) / 2, *text, palette::kParchment);
  if (focus.has_focus(row_id)) paint_focus_ring(c.painter, row, 3.0f);
  return x + kBox + 10 + text->width();
}

// The number field, drawn like the install path's box. Returns true when Enter ended the edit.
bool number_field(const Canvas& c, KeyboardFocus& focus, const ImRect& box, std::string& text) {
  constexpr float kFontSize = 15;
  c.painter->AddRectFilled(box.Min, box.Max, black_alpha(160));
  c.painter->AddRect(box.Min, box.Max, palette::kDarkBronze, 0.0f, 0, 1.0f);
  // Must be the id that InputText derives from the same string further down, in the same window
  // and id stack. The active-id test and the focus calls compare against it.
  const ImGuiID id = ImGui::GetID("##speed_limit");
  // Reached by Tab, or pressed with Enter or Space: editing starts with the next frame.
  if (focus.control(id, true) || focus.arrived(id)) ImGui::SetKeyboardFocusHere();
  // Starts the text 8 inside the box. The item width below is the box's less 16, which leaves 8 on
  // the right as well.
  ImGui::SetCursorScreenPos(ImVec2(box.Min.x + 8, box.Min.y));
  ImGui::PushFont(find_font(body_font(kFontSize)));
  // Half the height left over by the font goes above the text and half below: a box of 30 with a
  // font of 15 gives 7.5 each. The font size here must be the one pushed above.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (box.GetHeight() - kFontSize) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // The box is already painted on the draw list, so ImGui's own frame is made invisible in its
  // plain, hovered and active states.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::kTransparent);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, palette::kTransparent);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, palette::kTransparent);
  ImGui::PushStyleColor(ImGuiCol_Text, palette::kParchment);
  ImGui::SetNextItemWidth(box.GetWidth() - 16);
  // Keeps ImGui's own Tab order from stopping at the field; moving by Tab is the business of
  // `focus`.
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  // No character filter: it would drop the comma of "2,5" (leaving 25) and hide letters that
  // Save then names in its refusal.
  const bool entered =
      ImGui::InputText("##speed_limit", &text, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopItemFlag();
  // The branches exclude each other: in the frame that ends the edit, `focus` is not told that the
  // field is still being edited.
  if (focus.leaves_editing() && ImGui::GetActiveID() == id) {
    ImGui::ClearActiveID();
  } else if (ImGui::IsItemActive()) {
    focus.editing(id);
  }
  note_widget_text(text, body_font(kFontSize));
  // The counts match the four colours and two style variables pushed above. If they drift apart,
  // the styles leak into whatever is drawn next or the pop goes too far.
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  if (focus.has_focus(id)) paint_focus_ring(c.painter, box, 3.0f);
  return entered;
}

// Edits `fields` in place while painting and returns what the player asked for. The text is not
// parsed here: Save and Enter both just ask for SaveSpeedLimit, and a refusal is shown from
// `fields.error`.
ViewAction draw_speed_limit(const Canvas& c, KeyboardFocus& focus, SpeedLimitFields& fields) {
  constexpr float kWidth = 440, kHeight = 250;
  const ImVec2 o = paint_dialog(c, kWidth, kHeight, tr("Download Speed Limit"));
  const float x = o.x + 18;
  const TextLayout prompt = layout_text(
      tr("Hold downloads below a speed to leave room for everything else on the network."),
      body_font(14.5f), kWidth - 36, 2);
  c.text(x, o.y + 58, *prompt, palette::kMuted);

  // Remembered before check_row can flip it, so that a change by the player can be told apart
  // below.
  const bool was_limited = fields.limited;
  const std::string_view limit_label = text_id("Limit download speed to");
  // Where the label ends decides where the field begins. With x = 278, a label 150 wide ends at
  // 456 and the field stays at 278 + 218 = 496; one 200 wide ends at 506 and pushes the field to
  // 518.
  const float label_end =
      check_row(c, focus, x, o.y + 116, limit_label, tr(limit_label), fields.limited);
  // The field follows a longer label than the English one.
  const float box_x = std::max(x + 218, label_end + 12);
  // Its middle, 125 below the dialog's top, is also that of the 18-high check box at 116 and of
  // the unit text after the field. Move the three together.
  const ImRect box = c.rect(box_x, o.y + 110, box_x + 90, o.y + 140);
  const std::string before = fields.text;
  const bool entered = number_field(c, focus, box, fields.text);
  // Typing a speed means limiting to it.
  if (fields.text != before && !fields.text.empty()) fields.limited = true;
  // Any edit makes the old refusal stale, and clearing it before the error is painted removes it
  // in the same frame. Emptying the field clears it too, but leaves the tick as it was.
  if (fields.limited != was_limited || fields.text != before) fields.error.clear();
  const TextLayout unit = layout_text(tr("MB/s"), body_font(15), kNoWrap, 1);
  c.text(box_x + 100, o.y + 125 - unit->height() / 2, *unit, palette::kParchment);

  if (!fields.error.empty()) {
    // Limited to two rows because the buttons start 250 - 18 - 36 = 196 below the dialog's top, 40
    // below the start of this text.
    const TextLayout error =
        layout_text(shown_text(fields.error, fields.error_message), body_font(14), kWidth - 36, 2);
    c.text(x, o.y + 156, *error, palette::kErrorRed);
  }

  ViewAction action = ViewAction::None;
  const float right = o.x + kWidth - 18, bottom = o.y + kHeight - 18;
  if (ornate_button(c.painter, c.rect(right - 100, bottom - 36, right, bottom), tr("Cancel"), 16,
                    true, false, {&focus})) {
    action = ViewAction::CloseOverlay;
  }
  // The button is tested before `entered` so that it is also painted in the frame when Enter ends
  // the edit. Being handled last, Save wins over a Cancel reported in the same frame.
  if (ornate_button(c.painter, c.rect(right - 220, bottom - 36, right - 112, bottom), tr("Save"),
                    18, true, true, {&focus, true}) ||
      entered) {
    action = ViewAction::SaveSpeedLimit;
  }
  return action;
}

// [SECTION] Uninstall dialogs

ViewAction draw_uninstall(const Canvas& c, KeyboardFocus& focus, Overlay overlay,
                          const UninstallState& uninstall) {
  constexpr float kWidth = 500, kHeight = 240;
  // The error is read only on this last page, so the heading for asking and removing stays the
  // same even if an error text is set.
  const bool done = overlay == Overlay::Uninstalled;
  const std::string_view heading = !done                     ? text_id("Uninstall Vantir Online")
                                   : uninstall.error.empty() ? text_id("Vantir Online Uninstalled")
                                                             : text_id("Uninstall Failed");
  const ImVec2 o = paint_dialog(c, kWidth, kHeight, tr(heading));
  const float x = o.x + 18, wrap = kWidth - 36;
  const float right = o.x + kWidth - 18, bottom = o.y + kHeight - 18;
  float y = o.y + 58;
  // Each paragraph moves y by its real height plus 10, so the next one follows correctly however
  // many rows a translation takes, up to the given limit.
  auto say = [&](const std::string& text, ImU32 colour, float size, int rows) {
    const TextLayout laid_out = layout_text(text, body_font(size), wrap, rows);
    c.text(x, y, *laid_out, colour);
    y += laid_out->height() + 10;
  };

  // The asking and removing pages return from inside the switch; the result page leaves it and is
  // painted below.
  switch (overlay) {
    case Overlay::ConfirmUninstall: {
      say(tr("The game's files will be removed from this folder:"), palette::kMuted, 14.5f, 1);
      say(uninstall.folder, palette::kParchment, 15, 2);
      say(tr("Files you added to it yourself, such as saves, screenshots and mods, stay where "
             "they are."),
          palette::kMuted, 14.5f, 3);
      ViewAction action = ViewAction::None;
      if (ornate_button(c.painter, c.rect(right - 100, bottom - 36, right, bottom), tr("Cancel"),
                        16, true, false, {&focus})) {
        action = ViewAction::CloseOverlay;
      }
      // Passed without the default-action flag that Save carries, so that removal takes a press
      // meant for this button.
      if (ornate_button(c.painter, c.rect(right - 250, bottom - 36, right - 112, bottom),
                        tr("Uninstall"), 18, true, true, {&focus})) {
        action = ViewAction::Uninstall;
      }
      return action;
    }
    case Overlay::Uninstalling:
      say(tr("Removing the game's files\u2026"), palette::kParchment, 15, 1);
      // This page has no button, and draw_overlay ignores Escape during it, so the player can ask
      // for nothing here.
      return ViewAction::None;
    default:
      break;
  }
  if (uninstall.error.empty()) {
    // The outcome lines are joined twice, in English and in the shown language, with a line break
    // between lines and none at the end.
    std::string english_text, shown;
    for (const Message& line : uninstall.outcome_lines) {
      if (!english_text.empty()) english_text += '\n';
      english_text += english(line);
      if (!shown.empty()) shown += '\n';
      shown += render(line);
    }
    // The translation is used only if its English form equals the outcome text exactly. Lines "A"
    // and "B" match an outcome of "A\nB" and are shown translated; for "A\nB\nC" the outcome
    // itself is shown, so no part of it is lost.
    say(english_text == uninstall.outcome ? shown : uninstall.outcome, palette::kParchment, 15, 7);
  } else {
    say(shown_text(uninstall.error, uninstall.error_message), palette::kErrorRed, 15, 7);
  }
  if (ornate_button(c.painter, c.rect(right - 110, bottom - 36, right, bottom), tr("Close"), 18,
                    true, true, {&focus, true})) {
    // After a successful removal Close ends the program's window; after a failed one it only
    // leaves the dialog. The Escape handling in draw_overlay must keep to the same split.
    return uninstall.error.empty() ? ViewAction::CloseWindow : ViewAction::CloseOverlay;
  }
  return ViewAction::None;
}

// [SECTION] Language list

// Every language in its own name, two columns; a click applies it at once.
ViewAction draw_languages(const Canvas& c, KeyboardFocus& focus, ViewFields& fields) {
  // Two columns of six rows hold twelve languages. A thirteenth would start a third column at 18 +
  // 2 * 212 = 442, running past the panel's width of 460. kRows is a float for the height, hence
  // the casts to int below.
  constexpr float kWidth = 460, kRow = 34, kRows = 6, kHeight = 58 + kRows * kRow + 64;
  const ImVec2 o = paint_dialog(c, kWidth, kHeight, tr("Language"));
  const float column = (kWidth - 36) / 2;
  ViewAction action = ViewAction::None;
  int i = 0;
  for (const Language& language : languages()) {
    // Fills the first column before the second. Index 7 gives column 7 / 6 = 1 and row 7 % 6 = 1,
    // so it lands 230 right of and 90 below the dialog's corner.
    const float x = o.x + 18 + (i / static_cast<int>(kRows)) * column;
    const float y = o.y + 56 + static_cast<float>(i % static_cast<int>(kRows)) * kRow;
    ++i;
    const ImRect row = c.rect(x, y, x + column - 8, y + kRow);
    const ImGuiID id = ImGui::GetID(language.tag.data(), language.tag.data() + language.tag.size());
    const Press press = press_area(focus, row, id, true);
    if (press.hovered) {
      paint_gradient_rect(c.painter, row, premultiplied(64, 50, 34, 200),
                          premultiplied(32, 26, 19, 120), GradientDirection::Horizontal);
    }
    // Compares addresses, not tags: current_language() must refer to an element of the same list
    // that languages() returns, or no row is marked.
    const bool current = &language == &current_language();
    const TextLayout name = layout_text(language.own_name, body_font(15.5f), column - 28, 1);
    c.text(x + 12, y + (kRow - name->height()) / 2, *name,
           current || press.hovered ? palette::kPaleGold : palette::kParchment, 1);
    if (current) paint_rivet(c.painter, c.at(x + 4, y + kRow / 2), 3);
    if (focus.has_focus(id)) paint_focus_ring(c.painter, row, 1.0f);
    // language_choice is written together with the action that uses it, and the first pressed row
    // wins.
    if (press.pressed && action == ViewAction::None) {
      fields.language_choice = std::string(language.tag);
      action = ViewAction::SaveLanguage;
    }
  }
  const float right = o.x + kWidth - 18, bottom = o.y + kHeight - 18;
  // The button comes first in the condition so that it is painted in each frame; a language picked
  // in the same frame still beats Close.
  if (ornate_button(c.painter, c.rect(right - 100, bottom - 36, right, bottom), tr("Close"), 16,
                    true, false, {&focus}) &&
      action == ViewAction::None) {
    action = ViewAction::CloseOverlay;
  }
  return action;
}

}  // namespace

// Paints the one active overlay and then looks at Escape, which counts only if the overlay itself
// asked for nothing. Without an overlay it returns before that test, leaving Escape alone.
ViewAction draw_overlay(const ViewState& view, ViewFields& fields) {
  const Canvas c{ImGui::GetWindowDrawList(), ImGui::GetWindowPos()};
  KeyboardFocus& focus = fields.focus;
  ViewAction action = ViewAction::None;
  switch (view.overlay) {
    case Overlay::None:
      return ViewAction::None;
    case Overlay::Menu:
      action = draw_menu(c, view, focus);
      break;
    case Overlay::SpeedLimit:
      action = draw_speed_limit(c, focus, fields.speed_limit);
      break;
    case Overlay::Language:
      action = draw_languages(c, focus, fields);
      break;
    case Overlay::ConfirmUninstall:
    case Overlay::Uninstalling:
    case Overlay::Uninstalled:
      action = draw_uninstall(c, focus, view.overlay, view.uninstall);
      break;
  }
  if (action == ViewAction::None && focus.escaped()) {
    // Nothing stops a removal half-way; once it is done Escape is the Close button.
    if (view.overlay == Overlay::Uninstalling) return ViewAction::None;
    // The same split as the Close button in draw_uninstall: a failed removal falls through to
    // CloseOverlay.
    if (view.overlay == Overlay::Uninstalled && view.uninstall.error.empty()) {
      return ViewAction::CloseWindow;
    }
    return ViewAction::CloseOverlay;
  }
  return action;
}

}  // namespace vantir
