// The painting kit shared by every view: the palette, gradients, diamonds, rivets, panels and
// the program's own button. Routines take the painter, a rectangle and the values to show.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>

#include "ui/text_layout.h"

namespace vantir {

// ImGui blends vertex colours as straight (unpremultiplied) alpha. Design colours with alpha
// are premultiplied; this gives the straight colour that blends to the same result.
constexpr ImU32 premultiplied(int r, int g, int b, int a) {
  if (a <= 0) return IM_COL32(0, 0, 0, 0);
  auto straight = [a](int c) {
    int v = (c * 255 + a / 2) / a;
    return v > 255 ? 255 : v;
  };
  return IM_COL32(straight(r), straight(g), straight(b), a > 255 ? 255 : a);
}

// Black at alpha a: (0, 0, 0, a).
constexpr ImU32 black_alpha(int a) {
  return premultiplied(0, 0, 0, a);
}

// An unpremultiplied sRGB colour with alpha, premultiplied in linear light (each channel
// decoded to linear, scaled by a / 255, encoded back and rounded), then made straight for
// ImGui. (15, 12, 10, 222) gives the premultiplied (13, 11, 9, 222).
ImU32 premultiply_in_linear_light(int r, int g, int b, int a);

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

// One four-vertex mesh; the renderer interpolates the colours.
void paint_gradient_rect(ImDrawList* painter, const ImRect& rect, ImU32 first, ImU32 second,
                         GradientDirection direction);

// A filled diamond through (x, y - r), (x + r, y), (x, y + r), (x - r, y).
void paint_diamond(ImDrawList* painter, ImVec2 centre, float r, ImU32 colour);

// Three stacked diamonds: ink rim, bronze body, pale gold highlight.
void paint_rivet(ImDrawList* painter, ImVec2 centre, float s);

// The framed translucent panel with rivets at its corners.
void paint_panel(ImDrawList* painter, const ImRect& rect);

// A straight line centred exactly on the given points (ImGui's AddLine shifts by half a
// point, which would blur a 1-point line placed on a half-point coordinate).
void paint_line(ImDrawList* painter, ImVec2 from, ImVec2 to, ImU32 colour, float width);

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

// The program's button, in the current ImGui window (its ID stack combined with the label is
// the button's identifier). Returns true when clicked with the primary mouse button or
// activated from the keyboard this frame; never when disabled. Sets the pointing-hand cursor
// while hovered and enabled.
bool ornate_button(ImDrawList* painter, const ImRect& rect, std::string_view label,
                   float label_size, bool enabled, bool primary);

}  // namespace vantir
