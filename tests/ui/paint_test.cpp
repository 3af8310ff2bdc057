// The palette's colour conversions and the program's button, on a headless ImGui context.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <utility>
#include <vector>

#include "app/appearance.h"
#include "ui/paint.h"

namespace vantir {
namespace {

// What an 8-bit framebuffer holds after ImGui's straight-alpha blend of `colour` over `dst`.
int blend_straight(ImU32 colour, int channel, int dst) {
  const float a = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
  const float c = static_cast<float>((colour >> (channel * 8)) & 0xFF) / 255.0f;
  return static_cast<int>(std::lround((c * a + static_cast<float>(dst) / 255.0f * (1 - a)) * 255));
}

TEST(PaletteTest, PremultipliedColoursBlendExactlyAsGiven) {
  struct Case {
    int r, g, b, a;
  };
  // The design's premultiplied colours: panel fill, inner line, halo rings, fades, band.
  for (const Case c :
       {Case{13, 11, 9, 222}, Case{50, 43, 27, 56}, Case{30, 25, 16, 33}, Case{23, 19, 12, 25},
        Case{16, 14, 9, 18}, Case{9, 8, 5, 10}, Case{14, 11, 9, 235}, Case{32, 26, 15, 77},
        Case{170, 146, 92, 191}, Case{0, 0, 0, 230}}) {
    EXPECT_FALSE(premultiplied(c.r, c.g, c.b, c.a).glows());
    const ImU32 straight = premultiplied(c.r, c.g, c.b, c.a);
    EXPECT_EQ((straight >> IM_COL32_A_SHIFT) & 0xFF, static_cast<ImU32>(c.a));
    const int expected[3] = {c.r, c.g, c.b};
    for (int channel = 0; channel < 3; ++channel) {
      for (int dst : {0, 97, 255}) {
        const int want =
            static_cast<int>(std::lround(expected[channel] + dst * (255.0 - c.a) / 255.0));
        EXPECT_NEAR(blend_straight(straight, channel, dst), want, dst == 0 ? 0 : 1)
            << c.r << "," << c.g << "," << c.b << "," << c.a << " channel " << channel << " over "
            << dst;
      }
    }
  }
}

TEST(PaletteTest, UnpremultipliedColoursArePremultipliedInLinearLight) {
  EXPECT_EQ(premultiply_in_linear_light(15, 12, 10, 222), premultiplied(13, 11, 9, 222));
  EXPECT_EQ(premultiply_in_linear_light(15, 12, 10, 235), premultiplied(14, 11, 9, 235));
  EXPECT_EQ(premultiply_in_linear_light(201, 163, 92, 255), Rgba(palette::kBronze));
  EXPECT_EQ(premultiply_in_linear_light(201, 163, 92, 0), Rgba());
}

// Colours that straight blending cannot show (white at alpha 38 is (108, 108, 108, 38)) and
// gradients whose interpolations differ are painted with premultiplied blending around them.
TEST(PaletteTest, GlowingColoursAndMixedGradientsSwitchToPremultipliedBlending) {
  ImDrawListSharedData shared;
  auto paint = [&](auto&& draw) {
    ImDrawList painter(&shared);
    painter._ResetForNewFrame();
    painter.PushClipRectFullScreen();
    painter.PushTextureID(nullptr);
    draw(&painter);
    int callbacks = 0;
    for (const ImDrawCmd& cmd : painter.CmdBuffer) callbacks += cmd.UserCallback != nullptr;
    std::vector<ImU32> colours;
    for (const ImDrawVert& v : painter.VtxBuffer) colours.push_back(v.col);
    return std::pair(callbacks, colours);
  };
  const auto shine = paint([](ImDrawList* p) {
    paint_line(p, {10, 2.5f}, {100, 2.5f}, premultiplied(108, 108, 108, 38), 1.0f);
  });
  EXPECT_EQ(shine.first, 2);  // premultiplied blending, then the renderer's own again
  ASSERT_EQ(shine.second.size(), 4u);
  for (ImU32 c : shine.second) EXPECT_EQ(c, IM_COL32(108, 108, 108, 38));

  const auto separator = paint([](ImDrawList* p) {
    paint_gradient_rect(p, {40, 222, 392, 223}, palette::kBronze, premultiplied(32, 26, 15, 77),
                        GradientDirection::Horizontal);
  });
  EXPECT_EQ(separator.first, 2);
  EXPECT_EQ(separator.second[1], IM_COL32(32, 26, 15, 77));

  // A fade of one colour to transparent interpolates alike either way: no switch, and the
  // transparent end keeps the visible end's colour.
  const auto fade = paint([](ImDrawList* p) {
    paint_gradient_rect(p, {0, 0, 960, 210}, black_alpha(170), palette::kTransparent,
                        GradientDirection::Vertical);
    paint_gradient_rect(p, {0, 0, 10, 10}, palette::kGold, palette::kTransparent,
                        GradientDirection::Horizontal);
  });
  EXPECT_EQ(fade.first, 0);
  EXPECT_EQ(fade.second[5], palette::kGold & ~IM_COL32_A_MASK);
}

class ButtonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    setup_fonts(ImGui::GetIO(), 1.0f);
    setup_theme(ImGui::GetStyle());
    ImGui::GetIO().DisplaySize = {960, 540};
    ImGui::GetIO().DeltaTime = 1.0f / 30;
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  struct Frame {
    bool clicked = false;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
    ImU32 body_top = 0;  // the colour of the body gradient's first vertex
    float label_y = 0;   // the top of the label's first glyph
    bool focus_ring = false;
  };

  // One frame with the pointer at `mouse` and the primary button up or down, and the keys
  // pressed for `focus`.
  Frame frame(ImVec2 mouse, bool down, bool enabled, bool primary = true,
              KeyboardFocus* focus = nullptr, std::vector<KeyPress> keys = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({960, 540});
    ImGui::Begin("view", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int start = painter->VtxBuffer.Size;
    Frame f;
    if (focus) focus->begin_frame(keys, false);
    f.clicked = ornate_button(painter, kRect, "Play", 28, enabled, primary, {focus});
    if (focus) focus->end_frame();
    f.cursor = ImGui::GetMouseCursor();
    // The body is the first solid four-vertex mesh after any halo rings: find it by position.
    for (int i = start; i < painter->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = painter->VtxBuffer[i];
      if (v.pos.x == kRect.Min.x && v.pos.y == kRect.Min.y && f.body_top == 0) {
        f.body_top = v.col;
      }
      // Only the ring's corner diamonds reach this far out; the rivets end 7 points out.
      if (v.pos.x < kRect.Min.x - 8) f.focus_ring = true;
    }
    const ImDrawVert& label = painter->VtxBuffer[painter->VtxBuffer.Size - 4 * 4];
    f.label_y = label.pos.y;
    ImGui::End();
    ImGui::Render();
    return f;
  }

  inline static const ImRect kRect{736, 458, 936, 518};
  inline static const ImVec2 kInside{836, 488};
  inline static const ImVec2 kOutside{100, 100};
};

TEST_F(ButtonTest, ClickFollowsPressAndReleaseOverTheButtonWithTheLookOfEachState) {
  const ButtonLook idle = button_look(ButtonState::Idle, true);
  const ButtonLook hovered = button_look(ButtonState::Hovered, true);
  const ButtonLook pressed = button_look(ButtonState::Pressed, true);

  Frame f = frame(kOutside, false, true);
  f = frame(kOutside, false, true);
  EXPECT_EQ(f.body_top, idle.top);
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Arrow);
  const float idle_label_y = f.label_y;

  f = frame(kInside, false, true);
  f = frame(kInside, false, true);
  EXPECT_EQ(f.body_top, hovered.top);
  EXPECT_EQ(f.cursor, ImGuiMouseCursor_Hand);
  EXPECT_FALSE(f.clicked);

  f = frame(kInside, true, true);
  f = frame(kInside, true, true);
  EXPECT_EQ(f.body_top, pressed.top);
  EXPECT_FALSE(f.clicked);
  EXPECT_FLOAT_EQ(f.label_y - idle_label_y, 1.0f);  // the label sinks while pressed

  f = frame(kInside, false, true);
  EXPECT_TRUE(f.clicked);
  f = frame(kInside, false, true);
  EXPECT_FALSE(f.clicked);  // one click per release

  // Pressed, dragged off and released elsewhere: no click.
  frame(kInside, true, true);
  frame(kOutside, true, true);
  EXPECT_FALSE(frame(kOutside, false, true).clicked);
}

TEST_F(ButtonTest, TheKeyboardFocusRingsAndPressesTheButtonUnlessDisabled) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    KeyboardFocus focus;
    EXPECT_FALSE(frame(kOutside, false, enabled, true, &focus).focus_ring);
    EXPECT_EQ(frame(kOutside, false, enabled, true, &focus, {{FocusKey::Tab}}).focus_ring, enabled);
    for (const FocusKey key : {FocusKey::Space, FocusKey::Enter}) {
      EXPECT_EQ(frame(kOutside, false, enabled, true, &focus, {{key}}).clicked, enabled);
      EXPECT_FALSE(frame(kOutside, false, enabled, true, &focus).clicked);
    }
  }
}

TEST_F(ButtonTest, DisabledButtonKeepsItsLookAndPointerAndNeverClicks) {
  const ButtonLook disabled = button_look(ButtonState::Disabled, true);
  for (const ImVec2 mouse : {kOutside, kInside}) {
    for (const bool down : {false, true, false}) {
      const Frame f = frame(mouse, down, false);
      EXPECT_FALSE(f.clicked);
      EXPECT_EQ(f.body_top, disabled.top);
      EXPECT_EQ(f.cursor, ImGuiMouseCursor_Arrow);
    }
  }
}

}  // namespace
}  // namespace vantir
