// The painting kit shared by every view: the palette, gradients, diamonds, rivets, panels and
// the program's own button. Routines take the painter, a rectangle and the values to show.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <string_view>

#include "ui/keyboard_focus.h"
#include "ui/text_layout.h"

namespace vantir {

// A colour as the design gives it: premultiplied RGBA (the colour channels already multiplied
// by alpha; a channel may exceed alpha for a glowing colour such as white at alpha 38, given
// as (108, 108, 108, 38)). ImGui's own calls take straight (unpremultiplied) colours: the
// conversions below go both ways, and the kit's gradients and lines paint premultiplied
// colours exactly.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;

  constexpr Rgba() = default;
  constexpr Rgba(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_) : r(r_), g(g_), b(b_), a(a_) {}
  // From ImGui's straight form; implicit so palette and ImGui colours mix freely.
  constexpr Rgba(ImU32 straight)  // NOLINT(google-explicit-constructor)
      : a(static_cast<uint8_t>((straight >> IM_COL32_A_SHIFT) & 0xFF)) {
    auto scale = [this](ImU32 c) { return static_cast<uint8_t>((c * a + 127) / 255); };
    r = scale((straight >> IM_COL32_R_SHIFT) & 0xFF);
    g = scale((straight >> IM_COL32_G_SHIFT) & 0xFF);
    b = scale((straight >> IM_COL32_B_SHIFT) & 0xFF);
  }
  // To ImGui's straight form: blends to exactly this colour when no channel exceeds alpha
  // (else the channel is clamped; paint such colours with the kit).
  constexpr operator ImU32() const {  // NOLINT(google-explicit-constructor)
    if (a == 0) return IM_COL32(0, 0, 0, 0);
    auto straight = [this](int c) {
      const int v = (c * 255 + a / 2) / a;
      return v > 255 ? 255 : v;
    };
    return IM_COL32(straight(r), straight(g), straight(b), a);
  }
  // True when ImGui's straight blending cannot show it exactly.
  constexpr bool glows() const { return r > a || g > a || b > a; }
  constexpr bool operator==(const Rgba&) const = default;
};

constexpr Rgba premultiplied(int r, int g, int b, int a) {
  return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
          static_cast<uint8_t>(a)};
}

// Black at alpha a: (0, 0, 0, a).
constexpr Rgba black_alpha(int a) {
  return premultiplied(0, 0, 0, a);
}

// An unpremultiplied sRGB colour with alpha, premultiplied in linear light (each channel
// decoded to linear, scaled by a / 255, encoded back and rounded): (15, 12, 10, 222) gives
// (13, 11, 9, 222).
Rgba premultiply_in_linear_light(int r, int g, int b, int a);

namespace palette {
inline constexpr ImU32 kGold = IM_COL32(227, 194, 122, 255);
inline constexpr ImU32 kPaleGold = IM_COL32(240, 215, 154, 255);
inline constexpr ImU32 kParchment = IM_COL32(233, 220, 195, 255);
inline constexpr ImU32 kMuted = IM_COL32(169, 155, 132, 255);
inline constexpr ImU32 kErrorRed = IM_COL32(240, 107, 97, 255);
inline constexpr ImU32 kBronze = IM_COL32(201, 163, 92, 255);
inline constexpr ImU32 kDarkBronze = IM_COL32(107, 85, 49, 255);
inline constexpr ImU32 kDeepBronze = IM_COL32(150, 104, 40, 255);
inline constexpr ImU32 kInk = IM_COL32(15, 12, 10, 255);
inline constexpr ImU32 kTransparent = IM_COL32(0, 0, 0, 0);
}  // namespace palette

enum class GradientDirection : uint8_t {
  Horizontal,  // first colour on the left, second on the right
  Vertical,    // first colour at the top, second at the bottom
};

// One four-vertex mesh; the renderer interpolates the premultiplied colours.
void paint_gradient_rect(ImDrawList* painter, const ImRect& rect, Rgba first, Rgba second,
                         GradientDirection direction);

// A filled diamond through (x, y - r), (x + r, y), (x, y + r), (x - r, y).
void paint_diamond(ImDrawList* painter, ImVec2 centre, float r, ImU32 colour);

// Three stacked diamonds: ink rim, bronze body, pale gold highlight.
void paint_rivet(ImDrawList* painter, ImVec2 centre, float s);

// The framed translucent panel with rivets at its corners.
void paint_panel(ImDrawList* painter, const ImRect& rect);

// A straight line centred exactly on the given points (ImGui's AddLine shifts by half a
// point, which would blur a 1-point line placed on a half-point coordinate).
void paint_line(ImDrawList* painter, ImVec2 from, ImVec2 to, Rgba colour, float width);

// The keyboard focus around a control: a gold frame `gap` points outside it with a small
// diamond at each corner. Around a button the gap clears its corner rivets and hover halo.
inline constexpr float kButtonFocusGap = 7.0f;
void paint_focus_ring(ImDrawList* painter, const ImRect& rect, float gap = kButtonFocusGap);

// ImGui's check mark geometry inside `box`, stroked 2 points wide whatever the box size.
void paint_check_mark(ImDrawList* painter, const ImRect& box, ImU32 colour);

// A button's label on one line: at its size, or smaller (down to 60 %) when a language's word
// is longer than the button has room for. `ink` is the width of its letters.
inline constexpr float kButtonLabelMargin = 8.0f;
struct ButtonLabel {
  TextLayout text;
  float size = 0;
  float ink = 0;
};
ButtonLabel button_label(std::string_view label, float label_size, float button_width);

// The states of ornate_button, for painting and tests.
enum class ButtonState : uint8_t { Disabled, Idle, Hovered, Pressed };

struct ButtonLook {
  ImU32 top;
  ImU32 bottom;
  ImU32 border;
  ImU32 label;
};

ButtonLook button_look(ButtonState state, bool primary);

// Paints the button in a given state, without interaction.
void paint_ornate_button(ImDrawList* painter, const ImRect& rect, std::string_view label,
                         float label_size, ButtonState state, bool primary);

// Where a control takes part in the keyboard focus, and whether Enter presses it when nothing
// has the focus.
struct Focusable {
  KeyboardFocus* focus = nullptr;
  bool default_action = false;
  // The identifier's text when it is not the label: a button whose label changes (Pause and
  // Resume) stays one control, so the focus stays on it.
  const char* id = nullptr;
};

// The program's button, in the current ImGui window (its ID stack combined with the label, or
// with `keyboard.id`, is the button's identifier). Returns true when clicked with the primary mouse button or
// pressed from the keyboard this frame; never when disabled. Sets the pointing-hand cursor
// while hovered and enabled, and paints the focus ring while it has the keyboard focus.
bool ornate_button(ImDrawList* painter, const ImRect& rect, std::string_view label,
                   float label_size, bool enabled, bool primary, Focusable keyboard = {});

}  // namespace vantir
