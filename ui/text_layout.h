// Laying texts out once and painting them many times: one font and letter spacing per text,
// wrapping between words, line feeds, and a row limit that ends the last row with "…".
#pragma once

#include <imgui.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace vantir {

enum class FontFamily : uint8_t {
  Body,   // the proportional family: everything but headings
  Title,  // headings, the wordmark and button labels; falls back to the body face
};

// A family and a size in points (the size is the font's pixel height at zoom 1).
struct FontSpec {
  FontFamily family = FontFamily::Body;
  float size = 15.0f;

  bool operator==(const FontSpec&) const = default;
};

constexpr FontSpec title_font(float size) {
  return {FontFamily::Title, size};
}
constexpr FontSpec body_font(float size) {
  return {FontFamily::Body, size};
}

inline constexpr float kNoWrap = std::numeric_limits<float>::infinity();
inline constexpr int kNoRowLimit = std::numeric_limits<int>::max();

// One glyph's quad relative to the text's top-left corner, in points, with its atlas
// coordinates.
struct PlacedGlyph {
  float x0, y0, x1, y1;
  float u0, v0, u1, v1;
};

struct TextRow {
  float top = 0;     // relative to the text's top
  float height = 0;  // the font's line height
  float width = 0;   // advance of every character, letter spacing included
  uint32_t first_glyph = 0;
  uint32_t glyph_count = 0;
};

// The result of layout_text: rows of glyphs and the bounding rectangle of the text, relative
// to its top-left position. Painted any number of times, anywhere, in any colour.
struct LaidOutText {
  std::vector<PlacedGlyph> glyphs;  // visible glyphs only, row by row
  std::vector<TextRow> rows;        // at least one row, also for the empty text
  ImVec2 min{0, 0};
  ImVec2 max{0, 0};
  ImFontAtlas* atlas = nullptr;  // where the glyphs are; its texture is looked up when painted
  bool empty = true;             // the text had no characters

  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};

using TextLayout = std::shared_ptr<const LaidOutText>;

// Lays `text` (UTF-8) out in one format. The extra letter spacing is added after every
// character, the last one included. Line feeds start new rows; rows wrap between words at
// `wrap_width` (a word wider than a row is broken). With more rows than `max_rows` the rest
// is dropped and the last kept row is cut to end with "…". Unchanged texts come from a cache,
// so calling this every frame is cheap. Needs a current ImGui context whose fonts are set up.
TextLayout layout_text(std::string_view text, FontSpec font, float wrap_width = kNoWrap,
                       int max_rows = kNoRowLimit, float letter_spacing = 0.0f);

// Paints the text with its top-left corner at `pos`, in `colour`, without a shadow.
void paint_text(ImDrawList* painter, ImVec2 pos, const LaidOutText& text, ImU32 colour);

// The window's shadowed text: black at alpha 230 shifted down by `d`, then the text itself.
// An empty text paints nothing.
void paint_text_with_shadow(ImDrawList* painter, float x, float y, const LaidOutText& text,
                            ImU32 colour, float d);

// The baked font that serves `font_spec`: the exact size when it was baked, else the nearest one
// of the family (scaled when drawn). For widgets: ImGui::PushFont(find_font(body_font(15))).
// Null only before the fonts are set up.
ImFont* find_font(FontSpec font_spec);

// Registers the baked fonts layout_text draws with (done by the font set-up) and drops every
// cached layout, since their glyphs point into the old atlas.
struct BakedFont {
  FontSpec font_spec;
  ImFont* font = nullptr;
};
void register_fonts(ImFontAtlas* atlas, std::vector<BakedFont> fonts);

// Characters that texts asked for and their font could not draw (they showed the replacement
// glyph), by family, ascending; collected since the last call. The shell adds what it can to
// the atlas before the next frame.
struct MissingCodePoints {
  std::vector<char32_t> body;
  std::vector<char32_t> title;

  bool empty() const { return body.empty() && title.empty(); }
};
MissingCodePoints take_missing_code_points();

// For texts that ImGui's own widgets draw (the install path field): notes the characters
// `font_spec` lacks, as layout_text does for its texts.
void note_widget_text(std::string_view text, FontSpec font_spec);

// Drops every cached layout (the cache also trims itself to the texts of recent frames).
void clear_text_layout_cache();

}  // namespace vantir
