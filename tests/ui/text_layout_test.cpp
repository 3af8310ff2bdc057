// Text layout and the painting kit, on a headless ImGui context with the real fonts built.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "app/appearance.h"
#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

class TextLayoutTest : public ::testing::Test {
 protected:
  // Building the atlas takes a while; the tests share one context.
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    setup_fonts(io, 1.0f);
    setup_theme(ImGui::GetStyle());
    io.DisplaySize = {960, 540};
    io.DeltaTime = 1.0f / 30;
    io.KeyMap[ImGuiKey_Space] = 32;  // keyboard navigation needs it; the backend sets it
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }
  void TearDown() override {
    if (in_frame_) end_frame();
  }

  // A frame with one full-window area, so painters and buttons have somewhere to go.
  ImDrawList* begin_frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({960, 540});
    ImGui::Begin("view", nullptr, ImGuiWindowFlags_NoDecoration);
    in_frame_ = true;
    return ImGui::GetWindowDrawList();
  }
  void end_frame() {
    ImGui::End();
    ImGui::Render();
    in_frame_ = false;
  }

  // The atlas coordinates of a glyph, to recognise it in a layout.
  static ImVec2 glyph_uv(FontSpec font_spec, ImWchar c) {
    const ImFontGlyph* g = find_font(font_spec)->FindGlyph(c);
    return {g->U0, g->V0};
  }

  bool in_frame_ = false;
};

TEST_F(TextLayoutTest, LetterSpacingIsAddedAfterEveryCharacterIncludingTheLast) {
  const FontSpec font = title_font(66);
  const auto plain = layout_text("VANTIR", font);
  const auto spaced = layout_text("VANTIR", font, kNoWrap, 1, 6.0f);
  EXPECT_GT(plain->width(), 100.0f);
  EXPECT_NEAR(spaced->width(), plain->width() + 6 * 6.0f, 1e-3);
  EXPECT_FLOAT_EQ(spaced->height(), 66.0f);
  ASSERT_EQ(spaced->rows.size(), 1u);
}

TEST_F(TextLayoutTest, WrapsBetweenWordsAndBreaksWordsTooLongForARow) {
  const FontSpec font = body_font(15);
  const float two_words = layout_text("alpha beta", font)->width();
  const auto wrapped = layout_text("alpha beta alpha beta", font, two_words + 1);
  ASSERT_EQ(wrapped->rows.size(), 2u);
  EXPECT_NEAR(wrapped->rows[0].width, two_words, 1e-3);  // the blank at the break takes no width
  for (const TextRow& row : wrapped->rows) EXPECT_LE(row.width, two_words + 1);
  EXPECT_FLOAT_EQ(wrapped->height(), 30.0f);

  const std::string word(400, 'W');
  const auto broken = layout_text(word, font, 120);
  EXPECT_GT(broken->rows.size(), 10u);
  for (const TextRow& row : broken->rows) EXPECT_LE(row.width, 120.0f);
  EXPECT_EQ(broken->glyphs.size(), 400u);
}

// Chinese and Japanese have no blanks between words: a row ends between any two characters,
// but a closing mark ("。") goes with the character before it.
TEST_F(TextLayoutTest, ChineseAndJapaneseBreakBetweenCharactersButNotBeforeClosingMarks) {
  const FontSpec font = body_font(15);
  const float ideograph = layout_text("\u4e00", font)->width();
  const float lead = layout_text("ab ", font)->width();
  const std::string text = "ab \u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b";
  const auto laid = layout_text(text, font, lead + 3.5f * ideograph);
  ASSERT_EQ(laid->rows.size(), 3u);
  // Filled up to the room, not broken at the blank.
  EXPECT_NEAR(laid->rows[0].width, lead + 3 * ideograph, 1e-3);
  for (const TextRow& row : laid->rows) EXPECT_LE(row.width, lead + 3.5f * ideograph);

  const auto closing = layout_text("\u4e00\u4e8c\u4e09\u3002", font, 3.5f * ideograph);
  ASSERT_EQ(closing->rows.size(), 2u);
  EXPECT_EQ(closing->rows[1].glyph_count, 2u);
}

TEST_F(TextLayoutTest, LineFeedsStartRowsAndEmptyLinesKeepTheirHeight) {
  const auto text = layout_text("first\n\nthird\n", body_font(14));
  ASSERT_EQ(text->rows.size(), 4u);
  EXPECT_FLOAT_EQ(text->height(), 4 * 14.0f);
  EXPECT_EQ(text->rows[1].glyph_count, 0u);
  EXPECT_FLOAT_EQ(text->rows[2].top, 28.0f);

  const auto empty = layout_text("", body_font(15.5f));
  EXPECT_TRUE(empty->empty);
  EXPECT_FLOAT_EQ(empty->height(), 15.5f);
  EXPECT_FLOAT_EQ(empty->width(), 0.0f);
}

TEST_F(TextLayoutTest, RowLimitCutsTheLastKeptRowToEndWithAnEllipsis) {
  const FontSpec font = body_font(14);
  const std::string long_text =
      "The ancient gates of Vantir open once more as the frost giants march south";
  struct Case {
    float wrap;
    int max_rows;
    size_t rows;
  };
  for (const Case c : {Case{120, 1, 1}, Case{120, 3, 3}, Case{kNoWrap, 1, 1}}) {
    const std::string text = c.wrap == kNoWrap ? long_text + "\nsecond line" : long_text;
    const auto laid = layout_text(text, font, c.wrap, c.max_rows);
    ASSERT_EQ(laid->rows.size(), c.rows) << c.wrap << " " << c.max_rows;
    EXPECT_FLOAT_EQ(laid->height(), static_cast<float>(c.rows) * 14.0f);
    if (c.wrap != kNoWrap) {
      EXPECT_LE(laid->width(), c.wrap);
    }
    const PlacedGlyph& last = laid->glyphs.back();
    EXPECT_EQ(ImVec2(last.u0, last.v0).x, glyph_uv(font, 0x2026).x);
    EXPECT_EQ(ImVec2(last.u0, last.v0).y, glyph_uv(font, 0x2026).y);
  }
  // A text that fits is left alone.
  const auto fits = layout_text("Retry", font, 200, 1);
  EXPECT_EQ(fits->glyphs.size(), 5u);
}

TEST_F(TextLayoutTest, UnknownCharactersAndBrokenBytesShowTheReplacementGlyph) {
  const FontSpec font = body_font(15);
  // A dragon emoji, a stray continuation byte, a truncated sequence and a Cyrillic letter.
  const auto laid = layout_text(
      "a\xF0\x9F\x90\x89"
      "b\x80\xE2\x82",
      font);
  ASSERT_EQ(laid->glyphs.size(), 5u);
  const ImVec2 replacement = glyph_uv(font, 0xFFFD);
  EXPECT_NE(replacement.x, glyph_uv(font, '?').x);  // a glyph of its own, not "?"
  for (size_t i : {1u, 3u, 4u}) {
    EXPECT_EQ(laid->glyphs[i].u0, replacement.x) << i;
    EXPECT_EQ(laid->glyphs[i].v0, replacement.y) << i;
  }
  // Titles fall back to the body face rather than the replacement glyph where Cinzel lacks one.
  EXPECT_NE(find_font(title_font(14))->FindGlyphNoFallback(0x00B7), nullptr);
}

TEST_F(TextLayoutTest, HugeTextsStayWithinTheirRowsAndPaintOnlyWhatIsVisible) {
  // Thousands of lines in one text, and a megabyte without a line break or a blank.
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "News line " + std::to_string(i) + "\n";
  const auto limited = layout_text(lines, body_font(14), 688, 3);
  EXPECT_EQ(limited->rows.size(), 3u);

  const std::string word(1 << 20, 'm');
  const auto one_row = layout_text(word, body_font(14), 688, 1);
  EXPECT_EQ(one_row->rows.size(), 1u);
  EXPECT_LE(one_row->width(), 688.0f);

  // Unwrapped, the glyphs run far past the window; only those inside the clip are painted,
  // in batches that ImGui's 16-bit indices can address.
  const auto unwrapped = layout_text(word, body_font(14));
  ImDrawList* painter = begin_frame();
  const int before = painter->VtxBuffer.Size;
  paint_text(painter, {0, 100}, *unwrapped, palette::kParchment);
  const int painted = (painter->VtxBuffer.Size - before) / 4;
  EXPECT_GT(painted, 50);
  EXPECT_LT(painted, 200);
  for (const ImDrawCmd& cmd : painter->CmdBuffer) EXPECT_LE(cmd.ElemCount, 6u * 16384u);
}

TEST_F(TextLayoutTest, UnchangedTextsComeFromTheCache) {
  const auto first = layout_text("Patch Notes", title_font(18), kNoWrap, 1, 1.0f);
  EXPECT_EQ(first.get(), layout_text("Patch Notes", title_font(18), kNoWrap, 1, 1.0f).get());
  EXPECT_NE(first.get(), layout_text("Patch Notes", title_font(18), kNoWrap, 1, 2.0f).get());
  EXPECT_NE(first.get(), layout_text("Patch Notes", title_font(17), kNoWrap, 1, 1.0f).get());
}

TEST_F(TextLayoutTest, ShadowedTextPaintsShadowThenTextAndTheEmptyTextNothing) {
  ImDrawList* painter = begin_frame();
  const int before = painter->VtxBuffer.Size;
  paint_text_with_shadow(painter, 10, 10, *layout_text("", body_font(14)), palette::kGold, 1);
  EXPECT_EQ(painter->VtxBuffer.Size, before);

  const auto text = layout_text("Play", title_font(28));
  paint_text_with_shadow(painter, 10, 10, *text, palette::kGold, 3);
  const int glyphs = static_cast<int>(text->glyphs.size());
  ASSERT_EQ(painter->VtxBuffer.Size, before + 2 * 4 * glyphs);
  const ImDrawVert& shadow = painter->VtxBuffer[before];
  const ImDrawVert& front = painter->VtxBuffer[before + 4 * glyphs];
  EXPECT_EQ(shadow.col, IM_COL32(0, 0, 0, 230));
  EXPECT_EQ(front.col, palette::kGold);
  EXPECT_FLOAT_EQ(shadow.pos.y - front.pos.y, 3.0f);
  EXPECT_FLOAT_EQ(shadow.pos.x, front.pos.x);
}

}  // namespace
}  // namespace vantir
