// Text layout with a cache between frames, and painting of laid-out texts as glyph quads.
#include "ui/text_layout.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

namespace vantir {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;
constexpr ImU32 kShadowColour = IM_COL32(0, 0, 0, 230);

// Decodes one UTF-8 sequence at `pos`, advancing it. Ill-formed bytes become U+FFFD one byte
// at a time, so hostile input can never stall or overrun the loop.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // An incomplete sequence is replaced as a whole, up to the byte that breaks it.
  for (int i = 1; i < length; ++i) {
    if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
      pos += i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

struct FontTable {
  ImFontAtlas* atlas = nullptr;
  std::vector<BakedFont> fonts;
};

struct CacheEntry {
  std::string text;
  FontSpec font;
  float wrap_width = 0;
  int max_rows = 0;
  float letter_spacing = 0;
  int last_frame = 0;
  TextLayout layout;
};

// The one text system: the registered fonts and the layouts of recent frames. Only the UI
// thread lays out or paints text, as only it talks to ImGui.
struct TextSystem {
  FontTable fonts;
  MissingCodePoints missing;
  std::unordered_map<uint64_t, CacheEntry> cache;
  int swept_frame = -1;
};

TextSystem& text_system() {
  static TextSystem system;
  return system;
}

uint64_t hash_bytes(uint64_t h, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t layout_key(std::string_view text, FontSpec font, float wrap_width, int max_rows,
                    float letter_spacing) {
  // The library's string hash is several times faster than a byte loop on long texts.
  uint64_t h = std::hash<std::string_view>{}(text);
  const auto family = static_cast<uint8_t>(font.family);
  h = hash_bytes(h, &family, sizeof family);
  h = hash_bytes(h, &font.size, sizeof font.size);
  h = hash_bytes(h, &wrap_width, sizeof wrap_width);
  h = hash_bytes(h, &max_rows, sizeof max_rows);
  h = hash_bytes(h, &letter_spacing, sizeof letter_spacing);
  return h;
}

// Layouts not used in the last few frames are dropped, so the cache holds what is on screen.
void sweep_cache(TextSystem& system) {
  if (ImGui::GetCurrentContext() == nullptr) return;
  // Another context's atlas: what was registered and cached points into one that may be gone.
  if (ImGui::GetIO().Fonts != system.fonts.atlas) {
    system.cache.clear();
    system.fonts = {ImGui::GetIO().Fonts, {}};
  }
  const int frame = ImGui::GetFrameCount();
  if (frame == system.swept_frame) return;
  system.swept_frame = frame;
  std::erase_if(system.cache,
                [frame](const auto& item) { return item.second.last_frame < frame - 2; });
}

// Kept until the shell asks; bounded, since a text of every character would list them all.
constexpr size_t kMaxMissing = 4096;

void note_missing(FontFamily family, char32_t cp) {
  if (cp < 0x20 || cp == kReplacement || (cp >= 0x7F && cp < 0xA0)) return;
  MissingCodePoints& missing = text_system().missing;
  std::vector<char32_t>& list = family == FontFamily::Title ? missing.title : missing.body;
  if (list.size() < kMaxMissing) list.push_back(cp);
}

struct Char {
  const ImFontGlyph* glyph = nullptr;
  float advance = 0;  // letter spacing included
  bool space = false;
  // Chinese and Japanese put no blanks between words: a row may end after any of their
  // characters, but not before closing punctuation ("。", "」") or the long vowel mark.
  bool break_after = false;
  bool no_break_before = false;
};

bool breaks_after(char32_t cp) {
  // Not after an opening bracket: it belongs to what follows.
  constexpr char32_t kOpening[] = {0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x3014, 0xFF08};
  for (char32_t opening : kOpening) {
    if (cp == opening) return false;
  }
  return (cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

bool keeps_to_previous(char32_t cp) {
  constexpr char32_t kClosing[] = {0x3001, 0x3002, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011,
                                   0x3015, 0x30FB, 0x30FC, 0xFF01, 0xFF09, 0xFF0C, 0xFF0E,
                                   0xFF1A, 0xFF1B, 0xFF1F, 0x201D, 0x2019, 0x2026};
  for (char32_t closing : kClosing) {
    if (cp == closing) return true;
  }
  return false;
}

struct Row {
  size_t begin = 0;
  size_t end = 0;        // one past the last character
  size_t width_end = 0;  // trailing blanks at a wrap point take no width
};

float row_width(const std::vector<Char>& chars, size_t begin, size_t end) {
  float width = 0;
  for (size_t i = begin; i < end; ++i) width += chars[i].advance;
  return width;
}

// Greedy wrapping of one paragraph (no line feeds) into rows: breaks after blanks and between
// Chinese or Japanese characters, and inside a word only when the word alone is wider than
// the row.
void wrap_paragraph(const std::vector<Char>& chars, size_t begin, size_t end, float wrap_width,
                    size_t row_limit, std::vector<Row>& rows) {
  size_t row_begin = begin;
  size_t last_break = begin;  // first character after the latest blank in this row
  float width = 0;
  for (size_t i = begin; i < end; ++i) {
    const Char& c = chars[i];
    if (!c.space && i > row_begin && width + c.advance > wrap_width) {
      size_t cut = last_break > row_begin ? last_break : i;
      size_t width_end = cut;
      while (width_end > row_begin && chars[width_end - 1].space) --width_end;
      rows.push_back({row_begin, cut, width_end});
      // Rows past the limit are dropped anyway; one more tells the caller to cut.
      if (rows.size() > row_limit) return;
      row_begin = cut;
      last_break = cut;
      width = row_width(chars, row_begin, i);
    }
    width += c.advance;
    if (c.space) last_break = i + 1;
    if (c.break_after && !(i + 1 < end && chars[i + 1].no_break_before)) last_break = i + 1;
  }
  rows.push_back({row_begin, end, end});
}

TextLayout build_layout(std::string_view text, FontSpec font_spec, float wrap_width, int max_rows,
                        float letter_spacing) {
  auto result = std::make_shared<LaidOutText>();
  ImFont* font = find_font(font_spec);
  const float line_height = font_spec.size;
  result->empty = text.empty();
  if (font == nullptr || font->FontSize <= 0) {
    result->rows.push_back({0, line_height, 0, 0, 0});
    result->max = {0, line_height};
    return result;
  }
  result->atlas = font->ContainerAtlas;
  const float scale = font_spec.size / font->FontSize;

  auto make_char = [&](char32_t cp) {
    Char c;
    if (cp == '\t') cp = ' ';
    // ImGui's glyph tables hold the Basic Multilingual Plane only.
    if (cp > 0xFFFF) cp = kReplacement;
    c.glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(cp));
    if (c.glyph == nullptr) {
      note_missing(font_spec.family, cp);
      c.glyph = font->FindGlyph(static_cast<ImWchar>(cp));
    }
    c.space = cp == ' ' || cp == 0x3000;
    c.break_after = breaks_after(cp);
    c.no_break_before = keeps_to_previous(cp);
    c.advance = (c.glyph != nullptr ? c.glyph->AdvanceX * scale : 0.0f) + letter_spacing;
    return c;
  };

  // Decode once; line feeds split paragraphs and take no glyph.
  std::vector<Char> chars;
  chars.reserve(text.size());
  std::vector<size_t> paragraph_ends;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp == '\n') {
      paragraph_ends.push_back(chars.size());
      continue;
    }
    if (cp == '\r') continue;
    chars.push_back(make_char(cp));
  }
  paragraph_ends.push_back(chars.size());

  const size_t limit = static_cast<size_t>(std::max(max_rows, 1));
  std::vector<Row> rows;
  size_t begin = 0;
  for (size_t end : paragraph_ends) {
    wrap_paragraph(chars, begin, end, wrap_width, limit, rows);
    begin = end;
    // Nothing after the limit is shown, so it need not be wrapped.
    if (rows.size() > limit) break;
  }

  bool cut = false;
  if (rows.size() > limit) {
    rows.resize(limit);
    cut = true;
  }

  const Char ellipsis = make_char(kEllipsis);
  float max_width = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    Row& row = rows[r];
    const bool last_cut = cut && r + 1 == rows.size();
    if (last_cut) {
      // Shorten the row until it and the "…" fit, dropping blanks before the "…".
      size_t end = row.end;
      float width = row_width(chars, row.begin, end);
      while (end > row.begin && width + ellipsis.advance > wrap_width) {
        --end;
        width -= chars[end].advance;
      }
      while (end > row.begin && chars[end - 1].space) --end;
      row.end = end;
      row.width_end = end;
    }
    TextRow out;
    out.top = static_cast<float>(r) * line_height;
    out.height = line_height;
    out.first_glyph = static_cast<uint32_t>(result->glyphs.size());
    float x = 0;
    auto place = [&](const Char& c) {
      if (c.glyph != nullptr && c.glyph->Visible) {
        const ImFontGlyph& g = *c.glyph;
        result->glyphs.push_back({x + g.X0 * scale, out.top + g.Y0 * scale, x + g.X1 * scale,
                                  out.top + g.Y1 * scale, g.U0, g.V0, g.U1, g.V1});
      }
      x += c.advance;
    };
    for (size_t i = row.begin; i < row.end; ++i) place(chars[i]);
    out.width = row_width(chars, row.begin, row.width_end);
    if (last_cut) {
      place(ellipsis);
      out.width += ellipsis.advance;
    }
    out.glyph_count = static_cast<uint32_t>(result->glyphs.size()) - out.first_glyph;
    max_width = std::max(max_width, out.width);
    result->rows.push_back(out);
  }
  result->max = {max_width, static_cast<float>(result->rows.size()) * line_height};
  return result;
}

}  // namespace

void register_fonts(ImFontAtlas* atlas, std::vector<BakedFont> fonts) {
  TextSystem& system = text_system();
  system.fonts.atlas = atlas;
  system.fonts.fonts = std::move(fonts);
  system.cache.clear();
}

MissingCodePoints take_missing_code_points() {
  MissingCodePoints taken = std::move(text_system().missing);
  text_system().missing = {};
  for (std::vector<char32_t>* list : {&taken.body, &taken.title}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return taken;
}

void note_widget_text(std::string_view text, FontSpec font_spec) {
  ImFont* font = find_font(font_spec);
  if (font == nullptr) return;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp <= 0xFFFF && font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr) {
      note_missing(font_spec.family, cp);
    }
  }
}

void clear_text_layout_cache() {
  text_system().cache.clear();
}

ImFont* find_font(FontSpec font_spec) {
  const FontTable& table = text_system().fonts;
  ImFontAtlas* current = ImGui::GetCurrentContext() != nullptr ? ImGui::GetIO().Fonts : table.atlas;
  if (current != table.atlas || table.fonts.empty()) {
    // Fonts registered for another context: use what this one has rather than dangle.
    return current != nullptr && !current->Fonts.empty() ? current->Fonts[0] : nullptr;
  }
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const BakedFont& baked : table.fonts) {
    if (baked.font_spec.family != font_spec.family) continue;
    const float distance = std::fabs(baked.font_spec.size - font_spec.size);
    if (best == nullptr || distance < best_distance) {
      best = baked.font;
      best_distance = distance;
    }
  }
  return best != nullptr ? best : table.fonts.front().font;
}

TextLayout layout_text(std::string_view text, FontSpec font, float wrap_width, int max_rows,
                       float letter_spacing) {
  TextSystem& system = text_system();
  sweep_cache(system);
  const int frame = ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : 0;
  const uint64_t key = layout_key(text, font, wrap_width, max_rows, letter_spacing);
  auto found = system.cache.find(key);
  if (found != system.cache.end()) {
    CacheEntry& entry = found->second;
    if (entry.text == text && entry.font == font && entry.max_rows == max_rows &&
        std::memcmp(&entry.wrap_width, &wrap_width, sizeof wrap_width) == 0 &&
        std::memcmp(&entry.letter_spacing, &letter_spacing, sizeof letter_spacing) == 0) {
      entry.last_frame = frame;
      return entry.layout;
    }
  }
  TextLayout layout = build_layout(text, font, wrap_width, max_rows, letter_spacing);
  system.cache.insert_or_assign(key, CacheEntry{std::string(text), font, wrap_width, max_rows,
                                                letter_spacing, frame, layout});
  return layout;
}

void paint_text(ImDrawList* painter, ImVec2 pos, const LaidOutText& text, ImU32 colour) {
  if (text.glyphs.empty() || text.atlas == nullptr || (colour & IM_COL32_A_MASK) == 0) return;
  // Glyph bitmaps sit on whole pixels vertically; keeping them there keeps them sharp.
  const float pixels = ImGui::GetCurrentContext() != nullptr
                           ? std::max(ImGui::GetIO().DisplayFramebufferScale.y, 1e-3f)
                           : 1.0f;
  const ImVec4 clip = painter->_CmdHeader.ClipRect;
  // Reserved in batches: ImGui's 16-bit indices address at most 65,536 vertices at once.
  constexpr int kBatch = 4096;
  // The renderer may create the atlas texture after the text was laid out.
  painter->PushTextureID(text.atlas->TexID);
  for (const TextRow& row : text.rows) {
    // Rows and glyphs outside the clip rectangle cost nothing: long lists stay cheap.
    if (pos.y + row.top > clip.w || pos.y + row.top + row.height < clip.y) continue;
    uint32_t i = row.first_glyph;
    const uint32_t end = row.first_glyph + row.glyph_count;
    while (i < end) {
      const int batch = static_cast<int>(std::min<uint32_t>(kBatch, end - i));
      int reserved = 0;
      painter->PrimReserve(batch * 6, batch * 4);
      for (; i < end && reserved < batch; ++i) {
        const PlacedGlyph& g = text.glyphs[i];
        if (pos.x + g.x1 < clip.x || pos.x + g.x0 > clip.z) continue;
        const float y0 = std::round((pos.y + g.y0) * pixels) / pixels;
        painter->PrimRectUV({pos.x + g.x0, y0}, {pos.x + g.x1, y0 + (g.y1 - g.y0)}, {g.u0, g.v0},
                            {g.u1, g.v1}, colour);
        ++reserved;
      }
      painter->PrimUnreserve((batch - reserved) * 6, (batch - reserved) * 4);
    }
  }
  painter->PopTextureID();
}

void paint_text_with_shadow(ImDrawList* painter, float x, float y, const LaidOutText& text,
                            ImU32 colour, float d) {
  if (text.empty) return;
  paint_text(painter, {x, y + d}, text, kShadowColour);
  paint_text(painter, {x, y}, text, colour);
}

}  // namespace vantir
