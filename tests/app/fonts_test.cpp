// The fonts of every script: what the embedded faces bake, and the system fonts that supply
// what they lack (fonts-wqy-microhei is installed by scripts/setup).
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/appearance.h"
#include "app/font_faces.h"
#include "assets/assets.h"
#include "support/test_folder.h"
#include "ui/text_layout.h"
#include "world_texts.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

std::vector<char32_t> code_points_of(std::string_view text) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(c);
    i += length;
  }
  return points;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) || c >= 0xFF00;
}

TEST(FontFaces, EmbeddedBodyFaceHasLatinGreekCyrillicVietnameseArrowsAndMinus) {
  for (char32_t c : {U'é', U'Ω', U'ά', U'Ж', U'ё', U'Đ', U'ữ', U'→', U'−', U'…', U'·'}) {
    EXPECT_TRUE(body_face_has(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'中', U'あ', U'한', U'א', U'\uFFFD'}) {
    EXPECT_FALSE(body_face_has(c)) << static_cast<uint32_t>(c);
  }
  // The character map's spans, not a fixed list: the face has about a thousand characters.
  const auto face = FontFace::open(assets::alegreya_sans_medium_ttf());
  ASSERT_TRUE(face);
  EXPECT_GT(face->code_points().size(), 900u);
  EXPECT_FALSE(FontFace::open(std::span<const uint8_t>()).has_value());
}

TEST(FontFaces, GlyphRangesJoinNeighboursAndEndWithZero) {
  const std::vector<char32_t> points = {0x20, 0x21, 0x22, 0x41, 0x3B1, 0x3B2};
  EXPECT_EQ(glyph_ranges(points),
            (std::vector<ImWchar>{0x20, 0x22, 0x41, 0x41, 0x3B1, 0x3B2, 0}));
  EXPECT_EQ(glyph_ranges({}), std::vector<ImWchar>{0});
}

TEST(FontFaces, FallbacksAreTakenInOrderSkippingWhatIsNoFont) {
  const fs::path folder = test::fresh_test_folder("vantir-fonts");
  const fs::path junk = folder / "junk.ttf";
  std::ofstream(junk) << "not a font at all, just text";
  const fs::path body = folder / "body.ttf";
  const auto bytes = assets::alegreya_sans_medium_ttf();
  std::ofstream(body, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const fs::path cjk = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  ASSERT_TRUE(fs::exists(cjk)) << "scripts/setup installs fonts-wqy-microhei";

  const std::vector<char32_t> wanted = {U'Ж', U'中', U'\U0001F409'};
  const std::vector<FontFileRef> candidates = {
      {folder / "missing.ttf", 0}, {junk, 0}, {body, 0}, {cjk, 0}, {cjk, 0}};
  const std::vector<FallbackFont> chosen = choose_fallback_fonts(wanted, candidates);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].path, body);
  EXPECT_EQ(chosen[0].code_points, std::vector<char32_t>{U'Ж'});
  EXPECT_EQ(chosen[1].path, cjk);
  EXPECT_EQ(chosen[1].code_points, std::vector<char32_t>{U'中'});
  ASSERT_TRUE(chosen[1].bytes);
  EXPECT_GT(chosen[1].bytes->size(), 1000000u);

  EXPECT_EQ(choose_fallback_fonts(wanted, candidates, 1).size(), 1u);
  fs::remove_all(folder);
}

class WorldTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    setup_fonts(ImGui::GetIO(), 1.0f);
  }
  void TearDown() override { ImGui::DestroyContext(); }
};

// Each character of each text is drawn from a font that has it, never as the replacement
// glyph: Latin, Greek, Cyrillic and Vietnamese from the body face itself, Chinese and Japanese
// from a system font added for exactly the characters the texts use.
TEST_F(WorldTexts, EveryCharacterOfNewsAndPathsIsDrawnFromAFontThatHasIt) {
  std::vector<std::string> texts(std::begin(test::kWorldNews), std::end(test::kWorldNews));
  texts.push_back(std::string("/home/") + test::kCyrillicFolder + "/Игры/Vantir Online");
  texts.push_back(std::string("/home/") + test::kChineseFolder + "/Vantir Online");
  std::vector<char32_t> cjk;
  for (const std::string& text : texts) {
    layout_text(text, body_font(15.5f), 340);
    for (char32_t c : code_points_of(text)) {
      if (is_cjk(c)) cjk.push_back(c);
    }
  }
  std::sort(cjk.begin(), cjk.end());
  cjk.erase(std::unique(cjk.begin(), cjk.end()), cjk.end());

  const MissingCodePoints missing = take_missing_code_points();
  EXPECT_EQ(missing.body, cjk);  // nothing else was missing
  GlyphSupply supply;
  ASSERT_TRUE(supply.add(missing));
  size_t supplied = 0;
  for (const FallbackFont& font : supply.extra().fallbacks) supplied += font.code_points.size();
  EXPECT_EQ(supplied, cjk.size());
  setup_fonts(ImGui::GetIO(), 1.0f, supply.extra());

  for (const float size : kBodyFontSizes) {
    ImFont* font = find_font(body_font(size));
    const ImFontGlyph* replacement = font->FindGlyphNoFallback(0xFFFD);
    ASSERT_NE(replacement, nullptr);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      for (char32_t c : code_points_of(text)) {
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
        ASSERT_NE(glyph, nullptr) << static_cast<uint32_t>(c) << " at " << size;
        if (c != ' ') {
          EXPECT_TRUE(glyph->Visible) << static_cast<uint32_t>(c);
          EXPECT_FALSE(glyph->U0 == replacement->U0 && glyph->V0 == replacement->V0);
        }
      }
    }
  }
  // Laid out again, no text misses anything, and a second look asks for no new atlas.
  for (const std::string& text : texts) layout_text(text, body_font(15.5f), 340);
  const MissingCodePoints again = take_missing_code_points();
  EXPECT_TRUE(again.empty());
  EXPECT_FALSE(supply.add(again));
}

// Headings fall back to the body font, for the characters they use and no others.
TEST_F(WorldTexts, HeadingsTakeWhatCinzelLacksFromTheBodyFont) {
  layout_text("ЖΩ", title_font(18));
  const MissingCodePoints missing = take_missing_code_points();
  EXPECT_EQ(missing.title, std::vector<char32_t>{U'Ж'});  // Cinzel has the Omega
  EXPECT_TRUE(missing.body.empty());
  GlyphSupply supply;
  ASSERT_TRUE(supply.add(missing));
  EXPECT_EQ(supply.extra().title_from_body, std::vector<char32_t>{U'Ж'});
  EXPECT_TRUE(supply.extra().fallbacks.empty());
  setup_fonts(ImGui::GetIO(), 1.0f, supply.extra());
  for (const float size : kTitleFontSizes) {
    EXPECT_NE(find_font(title_font(size))->FindGlyphNoFallback(0x416), nullptr) << size;
    EXPECT_EQ(find_font(title_font(size))->FindGlyphNoFallback(0x417), nullptr) << size;
  }
}

// A character no font has keeps the replacement glyph and is not looked for again.
TEST_F(WorldTexts, CharactersNoFontHasAreLookedForOnce) {
  layout_text("\uE000\uE001 private use", body_font(15));
  GlyphSupply supply;
  const MissingCodePoints missing = take_missing_code_points();
  ASSERT_EQ(missing.body.size(), 2u);
  EXPECT_FALSE(supply.add(missing));
  EXPECT_FALSE(supply.add(missing));
  const auto laid_out = layout_text("\uE000", body_font(15));
  ASSERT_EQ(laid_out->glyphs.size(), 1u);  // the replacement glyph
}

}  // namespace
}  // namespace vantir
