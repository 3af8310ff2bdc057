// The painting kit: gradients, ornaments, panels and the program's own button.
#include "ui/paint.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

namespace vantir {
namespace {

// Takes and returns values from 0 to 1. A channel of 0.5 gives about 0.214, so light cannot be
// scaled correctly on the encoded value.
double srgb_to_linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Inverse of srgb_to_linear. The limits belong together, 0.04045 / 12.92 being about 0.0031308, so
// both functions change branch at the same colour.
double linear_to_srgb(double c) {
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

constexpr ImU32 kPanelFill = premultiplied(13, 11, 9, 222);
constexpr ImU32 kPanelInnerLine = premultiplied(50, 43, 27, 56);
// Channels of 108 over an alpha of 38 cannot come from a straight colour, which reaches 38 at most
// once multiplied. It is therefore kept as Rgba for paint_line instead of being converted to ImU32
// like the two above.
constexpr Rgba kShine = premultiplied(108, 108, 108, 38);

// The halo's four rings: gold scaled by b = 0.16 - 0.03 i, each channel rounded and clamped.
constexpr ImU32 halo_colour(int i) {
  // i runs from 1 to 4, giving 0.13, 0.10, 0.07 and 0.04. Alpha is scaled along with the colour,
  // so the rings fade without changing hue: ring 1 has red 30 at alpha 33, ring 4 red 9 at alpha
  // 10.
  const float b = 0.16f - 0.03f * static_cast<float>(i);
  auto channel = [b](int c) {
    int v = static_cast<int>(static_cast<float>(c) * b + 0.5f);
    return v < 0 ? 0 : (v > 255 ? 255 : v);
  };
  return premultiplied(channel(227), channel(194), channel(122), channel(255));
}

// Packs the premultiplied channels unchanged, where Rgba's own conversion to ImU32 gives the
// straight colour. Use the result only inside a PremultipliedScope; under ImGui's normal blending
// alpha would be applied twice.
constexpr ImU32 raw(Rgba c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// ImGui's renderer blends straight colours (source x alpha). For the few shapes whose design
// colours cannot be written that way, or whose straight and premultiplied interpolations
// differ, switch the renderer to premultiplied blending around them. The backend restores its
// own state at the reset callback.
using BlendFuncSeparate = void (*)(unsigned, unsigned, unsigned, unsigned);
constexpr unsigned kGlOne = 1;
constexpr unsigned kGlOneMinusSrcAlpha = 0x0303;

// Runs when the renderer walks the draw list, not when the shape is added.
void premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
  // Looked up once, at the first callback, when the renderer has its OpenGL context current, as
  // glfwGetProcAddress requires. If the function is not found, blending stays as the renderer set
  // it.
  static const auto blend_func_separate =
      reinterpret_cast<BlendFuncSeparate>(glfwGetProcAddress("glBlendFuncSeparate"));
  if (blend_func_separate != nullptr) {
    // The source is added as it is and the background is scaled by one minus alpha, so a colour
    // brighter than its alpha lightens what lies under it.
    blend_func_separate(kGlOne, kGlOneMinusSrcAlpha, kGlOne, kGlOneMinusSrcAlpha);
  }
}

// Brackets shapes in the draw list between two callbacks. Only what is added to the same painter
// during the object's lifetime is drawn with premultiplied blending, and the painter must outlive
// the object.
class PremultipliedScope {
 public:
  explicit PremultipliedScope(ImDrawList* painter) : painter_(painter) {
    painter_->AddCallback(premultiplied_blending, nullptr);
  }
  // Without this reset all later shapes in the list would keep the premultiplied blending and come
  // out too bright wherever they are translucent.
  ~PremultipliedScope() { painter_->AddCallback(ImDrawCallback_ResetRenderState, nullptr); }
  PremultipliedScope(const PremultipliedScope&) = delete;
  PremultipliedScope& operator=(const PremultipliedScope&) = delete;

 private:
  ImDrawList* painter_;
};

// Straight and premultiplied interpolation agree when the two ends share their alpha or their
// straight colour (a fade of one colour to transparent, for instance).
bool interpolates_alike(Rgba first, Rgba second) {
  if (first.glows() || second.glows()) return false;
  if (first.a == second.a) return true;
  const ImU32 mask = ~IM_COL32_A_MASK;
  // A fully transparent end has no visible colour of its own, so it can borrow that of the other
  // end; paint_gradient_rect does this before drawing.
  return first.a == 0 || second.a == 0 ||
         (static_cast<ImU32>(first) & mask) == (static_cast<ImU32>(second) & mask);
}

}  // namespace

// Scales by alpha on the linear value and encodes the result again. A channel of 255 at alpha 128
// becomes 188, where plain multiplication would give 128, so channels may exceed their alpha.
Rgba premultiply_in_linear_light(int r, int g, int b, int a) {
  const double alpha = std::clamp(a, 0, 255) / 255.0;
  auto channel = [alpha](int c) {
    const double linear = srgb_to_linear(std::clamp(c, 0, 255) / 255.0) * alpha;
    return static_cast<int>(std::lround(linear_to_srgb(linear) * 255.0));
  };
  return premultiplied(channel(r), channel(g), channel(b), a);
}

// Chooses between straight colours under the renderer's normal blending and raw premultiplied ones
// inside a scope, depending on whether both would show the same gradient.
void paint_gradient_rect(ImDrawList* painter, const ImRect& rect, Rgba first, Rgba second,
                         GradientDirection direction) {
  // ImGui's multi-colour rectangle is exactly one four-vertex mesh with triangles (0, 1, 2)
  // and (0, 2, 3), vertices clockwise from the top left.
  auto mesh = [&](ImU32 a, ImU32 b) {
    if (direction == GradientDirection::Horizontal) {
      // ImGui takes the corners as top left, top right, bottom right, bottom left. The order a, b,
      // b, a thus runs from left to right, and a, a, b, b from top to bottom.
      painter->AddRectFilledMultiColor(rect.Min, rect.Max, a, b, b, a);
    } else {
      painter->AddRectFilledMultiColor(rect.Min, rect.Max, a, a, b, b);
    }
  };
  if (interpolates_alike(first, second)) {
    // A fade to transparent keeps the straight colour of its visible end.
    ImU32 a = first;
    ImU32 b = second;
    // Colour and alpha are interpolated separately here, so a transparent end left black would
    // darken the middle of the fade.
    if (first.a == 0) a = static_cast<ImU32>(second) & ~IM_COL32_A_MASK;
    if (second.a == 0) b = static_cast<ImU32>(first) & ~IM_COL32_A_MASK;
    mesh(a, b);
    return;
  }
  // Lives until the function returns, which places the reset after the mesh.
  PremultipliedScope scope(painter);
  mesh(raw(first), raw(second));
}

void paint_diamond(ImDrawList* painter, ImVec2 centre, float r, ImU32 colour) {
  // Clockwise, as ImGui's anti-aliased fill expects.
  const ImVec2 points[4] = {{centre.x, centre.y - r},
                            {centre.x + r, centre.y},
                            {centre.x, centre.y + r},
                            {centre.x - r, centre.y}};
  painter->AddConvexPolyFilled(points, 4, colour);
}

// Painted from the largest diamond to the smallest, since each covers the middle of the one
// before. With s = 5 the half-widths are 7, 5 and 1.8, and the highlight sits one unit up.
void paint_rivet(ImDrawList* painter, ImVec2 centre, float s) {
  paint_diamond(painter, centre, s + 2.0f, palette::kInk);
  paint_diamond(painter, centre, s, palette::kBronze);
  paint_diamond(painter, {centre.x, centre.y - 1.0f}, 0.36f * s, palette::kPaleGold);
}

// The rivets are centred on the corners and come last, so they cover the joints of the border.
// They reach about 7 beyond the rectangle, which a clip rectangle or close neighbour must allow
// for.
void paint_panel(ImDrawList* painter, const ImRect& rect) {
  painter->AddRectFilled(rect.Min, rect.Max, kPanelFill);
  painter->AddRect(rect.Min, rect.Max, palette::kDarkBronze, 0.0f, 0, 1.0f);
  painter->AddRect({rect.Min.x + 3.5f, rect.Min.y + 3.5f}, {rect.Max.x - 3.5f, rect.Max.y - 3.5f},
                   kPanelInnerLine, 0.0f, 0, 1.0f);
  paint_rivet(painter, {rect.Min.x, rect.Min.y}, 5.0f);
  paint_rivet(painter, {rect.Max.x, rect.Min.y}, 5.0f);
  paint_rivet(painter, {rect.Min.x, rect.Max.y}, 5.0f);
  paint_rivet(painter, {rect.Max.x, rect.Max.y}, 5.0f);
}

// Ordinary colours go through ImGui's anti-aliased stroke; glowing ones are written as a plain
// quad by hand.
void paint_line(ImDrawList* painter, ImVec2 from, ImVec2 to, Rgba colour, float width) {
  if (!colour.glows()) {
    painter->PathLineTo(from);
    painter->PathLineTo(to);
    painter->PathStroke(colour, 0, width);
    return;
  }
  // Without anti-aliasing: a soft edge would add the glowing colour at zero alpha. The lines
  // that glow are axis-aligned and sit on whole pixels, where the plain quad is exact.
  const float dx = to.x - from.x;
  const float dy = to.y - from.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  // A line without length has no direction, and the division below would be by zero.
  if (length <= 0) return;
  // Half the width along the line's normal. From (3, 2.5) to (103, 2.5) at width 1 this gives an
  // offset of (0, 0.5), so the quad covers exactly the pixel row from y = 2 to 3.
  const float nx = -dy / length * width / 2;
  const float ny = dx / length * width / 2;
  PremultipliedScope scope(painter);
  // Reserves two triangles over four vertices. The writes below must match these counts exactly,
  // because they go straight into the reserved space without a check.
  painter->PrimReserve(6, 4);
  // The white pixel of the font atlas: the renderer multiplies by the texture, so this gives the
  // plain vertex colour.
  const ImVec2 uv = painter->_Data->TexUvWhitePixel;
  const ImU32 c = raw(colour);
  // Read after PrimReserve, which may restart the vertex numbering when 16-bit indices run out,
  // and before the vertex writes, which advance it.
  const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
  painter->PrimWriteIdx(base);
  painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
  painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
  painter->PrimWriteIdx(base);
  painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
  painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
  painter->PrimWriteVtx({from.x + nx, from.y + ny}, uv, c);
  painter->PrimWriteVtx({to.x + nx, to.y + ny}, uv, c);
  painter->PrimWriteVtx({to.x - nx, to.y - ny}, uv, c);
  painter->PrimWriteVtx({from.x - nx, from.y - ny}, uv, c);
}

ButtonLook button_look(ButtonState state, bool primary) {
  using namespace palette;
  switch (state) {
    case ButtonState::Disabled:
      return {IM_COL32(0x2E, 0x27, 0x20, 255), IM_COL32(0x1B, 0x16, 0x12, 255), kDarkBronze,
              IM_COL32(0x7D, 0x71, 0x5F, 255)};
    case ButtonState::Idle:
      return primary ? ButtonLook{IM_COL32(0xBE, 0x8E, 0x40, 255), IM_COL32(0x6C, 0x4A, 0x1E, 255),
                                  kGold, IM_COL32(0xFF, 0xF0, 0xCD, 255)}
                     : ButtonLook{IM_COL32(0x2C, 0x23, 0x1A, 255), IM_COL32(0x16, 0x12, 0x0E, 255),
                                  kBronze, kGold};
    case ButtonState::Hovered:
      return primary ? ButtonLook{IM_COL32(0xDE, 0xAE, 0x5A, 255), IM_COL32(0x84, 0x5A, 0x24, 255),
                                  kPaleGold, IM_COL32(0xFF, 0xF7, 0xE2, 255)}
                     : ButtonLook{IM_COL32(0x40, 0x32, 0x22, 255), IM_COL32(0x20, 0x1A, 0x13, 255),
                                  kPaleGold, kPaleGold};
    // The gradient is turned over, dark above and lighter below, so that the button looks pushed
    // in.
    case ButtonState::Pressed:
      return primary ? ButtonLook{IM_COL32(0x70, 0x4E, 0x22, 255), IM_COL32(0x96, 0x6C, 0x32, 255),
                                  kGold, kPaleGold}
                     : ButtonLook{IM_COL32(0x16, 0x12, 0x0E, 255), IM_COL32(0x26, 0x1E, 0x16, 255),
                                  kGold, kGold};
  }
  // Reached only by a value outside the enumerators; it ends after one further call.
  return button_look(ButtonState::Disabled, primary);
}

// Lays the label out again at smaller sizes until its ink fits between the margins. From 18 it
// tries 17, 16 and so on to 11, then stops at 10.8, which is 60 percent. There the label is
// returned even if it is still too wide, so the loop ends for any text.
ButtonLabel button_label(std::string_view label, float label_size, float button_width) {
  const float room = button_width - 2 * kButtonLabelMargin;
  float size = label_size;
  const float smallest = label_size * 0.6f;
  for (;;) {
    TextLayout text = layout_text(label, title_font(size), kNoWrap, 1, 0.12f * size);
    // The spacing after the last letter is no ink.
    const float ink = text->width() - 0.12f * size;
    if (ink <= room || size <= smallest) return {std::move(text), size, ink};
    size = std::max(smallest, size - 1.0f);
  }
}

// Paints from back to front: halo, gradient, borders, shine, rivets and label. It has no input
// handling and takes the state from ornate_button.
void paint_ornate_button(ImDrawList* painter, const ImRect& rect, std::string_view label,
                         float label_size, ButtonState state, bool primary) {
  const ButtonLook look = button_look(state, primary);
  const ImVec2 a = rect.Min;
  const ImVec2 b = rect.Max;
  if (state == ButtonState::Hovered) {
    for (int i = 1; i <= 4; ++i) {
      // The rings lie 1.5, 3, 4.5 and 6 outside the button, so the halo needs that much room
      // around it.
      const float grow = 1.5f * static_cast<float>(i);
      painter->AddRect({a.x - grow, a.y - grow}, {b.x + grow, b.y + grow}, halo_colour(i), 0.0f, 0,
                       1.5f);
    }
  }
  paint_gradient_rect(painter, rect, look.top, look.bottom, GradientDirection::Vertical);
  painter->AddRect(a, b, palette::kInk, 0.0f, 0, 1.0f);
  painter->AddRect({a.x + 1, a.y + 1}, {b.x - 1, b.y - 1}, look.border, 0.0f, 0, 1.0f);
  if (state == ButtonState::Idle || state == ButtonState::Hovered) {
    // At half a unit, a line of width 1 fills one whole pixel row if the button lies on whole
    // pixels, as paint_line needs for a glowing colour.
    paint_line(painter, {a.x + 3, a.y + 2.5f}, {b.x - 3, a.y + 2.5f}, kShine, 1.0f);
  }
  const float rivet = primary ? 4.5f : 3.5f;
  paint_rivet(painter, {a.x, a.y}, rivet);
  paint_rivet(painter, {b.x, a.y}, rivet);
  paint_rivet(painter, {a.x, b.y}, rivet);
  paint_rivet(painter, {b.x, b.y}, rivet);

  const ButtonLabel fitted = button_label(label, label_size, b.x - a.x);
  const TextLayout& text = fitted.text;
  // The laid-out width includes spacing of 0.12 x size after the last letter; adding half of it
  // centres the ink. At size 20, ink 100 wide is laid out 102.4 wide, and in a button from 0 to
  // 200 it starts at 100 - 51.2 + 1.2 = 50.
  const float x = (a.x + b.x) / 2 - text->width() / 2 + 0.06f * fitted.size;
  float y = (a.y + b.y) / 2 - text->height() / 2;
  if (state == ButtonState::Pressed) y += 1.0f;
  paint_text_with_shadow(painter, x, y, *text, look.label, 1.5f);
}

// The ring lies outside `rect` by `gap`. Rows that touch, as in the menu, pass a small gap so that
// it hardly reaches into their neighbours.
void paint_focus_ring(ImDrawList* painter, const ImRect& rect, float gap) {
  const ImVec2 a(rect.Min.x - gap, rect.Min.y - gap);
  const ImVec2 b(rect.Max.x + gap, rect.Max.y + gap);
  painter->AddRect(a, b, palette::kGold, 0.0f, 0, 1.5f);
  for (const ImVec2 corner : {a, ImVec2(b.x, a.y), ImVec2(a.x, b.y), b}) {
    paint_diamond(painter, corner, 2.5f, palette::kPaleGold);
  }
}

bool ornate_button(ImDrawList* painter, const ImRect& rect, std::string_view label,
                   float label_size, bool enabled, bool primary, Focusable keyboard) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Without an explicit id the label is hashed. The id then changes with the translation, and two
  // buttons with one label in the same window would share it.
  const ImGuiID id = keyboard.id != nullptr
                        ? window->GetID(keyboard.id)
                        : window->GetID(label.data(), label.data() + label.size());
  // Asked before the enabled test so that `focus` also learns of a disabled button. The disabled
  // branch ignores the answer and returns false.
  const bool pressed_by_key =
      keyboard.focus != nullptr && keyboard.focus->control(id, enabled, keyboard.default_action);
  if (!enabled) {
    // Takes part in hit-testing (hover only), but neither clicks nor keyboard navigation
    // reach it.
    ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    ImGui::ItemAdd(rect, id);
    ImGui::PopItemFlag();
    paint_ornate_button(painter, rect, label, label_size, ButtonState::Disabled, primary);
    return false;
  }
  bool hovered = false;
  bool held = false;
  bool clicked = false;
  if (ImGui::ItemAdd(rect, id)) {
    clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // A button held while the pointer has moved off it goes back to the idle look, matching that a
  // release there does not click.
  const ButtonState state = held && hovered ? ButtonState::Pressed
                            : hovered       ? ButtonState::Hovered
                                            : ButtonState::Idle;
  paint_ornate_button(painter, rect, label, label_size, state, primary);
  if (keyboard.focus != nullptr && keyboard.focus->has_focus(id)) paint_focus_ring(painter, rect);
  // Comes after the ring is painted, so a change of focus by this click shows in the next frame at
  // the earliest.
  if (clicked && keyboard.focus != nullptr) keyboard.focus->clicked(id);
  return clicked || pressed_by_key;
}

// ImGui's check mark geometry, stroked 2 points wide whatever the box size.
void paint_check_mark(ImDrawList* painter, const ImRect& box, ImU32 colour) {
  constexpr float kThickness = 2.0f;
  // Only the height is used, so the box should be square. For 18 the pad is 3 and the size 11, and
  // the stroke runs from about (3.5, 9) through (7.2, 12.7) to (14.5, 5.3) inside the box.
  const float square = box.GetHeight();
  const float pad = ImMax(1.0f, IM_FLOOR(square / 6.0f));
  float size = square - pad * 2.0f - kThickness * 0.5f;
  const ImVec2 pos(box.Min.x + pad + kThickness * 0.25f, box.Min.y + pad + kThickness * 0.25f);
  const float third = size / 3.0f;
  const float bx = pos.x + third;
  const float by = pos.y + size - third * 0.5f;
  painter->PathLineTo(ImVec2(bx - third, by - third));
  painter->PathLineTo(ImVec2(bx, by));
  painter->PathLineTo(ImVec2(bx + third * 2.0f, by - third * 2.0f));
  painter->PathStroke(colour, 0, kThickness);
}

}  // namespace vantir
