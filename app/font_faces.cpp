// Character maps and the choice of fallback fonts; stb_truetype reads the files.
#include "app/font_faces.h"

#include <stb_truetype.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vantir {

// Lists the characters a font face can draw and picks font files for those still missing. The
// stb_truetype record held here points into the caller's bytes without copying them, so they must
// outlive the FontFace using it. choose_fallback_fonts reads and opens candidates in turn and asks
// has() about each missing character; glyph_ranges puts character lists into ImGui's form.
// Characters above 0xFFFF are left out throughout.
struct FontFaceInfo {
  stbtt_fontinfo info{};
};

namespace {

// A font file larger than this is no font we would put into the atlas (the biggest CJK
// collections are about 60 MB).
constexpr std::uintmax_t kLargestFontFile = 128ull << 20;

std::optional<std::vector<uint8_t>> read_font_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size == 0 || size > kLargestFontFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A file that shrank after its size was taken fails here instead of leaving zeros at the end.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  return bytes;
}

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

FontFace::FontFace(std::unique_ptr<FontFaceInfo> info) : info_(std::move(info)) {}
// Defaulted here, where FontFaceInfo is complete, as deleting it requires. A moved-from face holds
// null, so has() and code_points() must not be called on it.
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

std::optional<FontFace> FontFace::open(std::span<const uint8_t> bytes, int index) {
  if (bytes.size() < 12 || index < 0) return std::nullopt;
  // Gives -1 for an index the file lacks; a plain font file has only index 0, a collection may
  // have more.
  const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), index);
  if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return std::nullopt;
  auto info = std::make_unique<FontFaceInfo>();
  if (stbtt_InitFont(&info->info, bytes.data(), offset) == 0) return std::nullopt;
  return FontFace(std::move(info));
}

bool FontFace::has(char32_t code_point) const {
  if (code_point > 0xFFFF || is_surrogate(code_point)) return false;
  // Glyph 0 is what a font shows for characters it lacks.
  return stbtt_FindGlyphIndex(&info_->info, static_cast<int>(code_point)) != 0;
}

std::vector<char32_t> FontFace::code_points() const {
  // Only the spans the character map lists are looked up: asking for every one of 65,536
  // code points would cost more than baking the glyphs.
  const stbtt_fontinfo& info = info_->info;
  const uint8_t* map = info.data + info.index_map;
  auto u16 = [](const uint8_t* p) { return static_cast<char32_t>(p[0] << 8 | p[1]); };
  auto u32 = [](const uint8_t* p) {
    return static_cast<char32_t>(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
  };
  std::vector<std::pair<char32_t, char32_t>> spans;
  const char32_t format = u16(map);
  if (format == 4) {
    const size_t segments = u16(map + 6) / 2;
    const uint8_t* ends = map + 14;
    // Two bytes of padding separate the end codes from the start codes: with 3 segments the starts
    // lie at 14 + 6 + 2 = 22.
    const uint8_t* starts = ends + segments * 2 + 2;
    for (size_t i = 0; i < segments; ++i) spans.emplace_back(u16(starts + 2 * i), u16(ends + 2 * i));
  } else if (format == 12 || format == 13) {
    const char32_t groups = u32(map + 12);
    // Groups of 12 bytes follow a 16-byte header, so group 1 has its first code at 28 and its last
    // at 32.
    for (char32_t i = 0; i < groups && i < 0x10000; ++i) {
      spans.emplace_back(u32(map + 16 + 12 * i), u32(map + 20 + 12 * i));
    }
  } else {
    spans.emplace_back(0x20, 0xFFFF);
  }
  std::vector<char32_t> found;
  for (auto [first, last] : spans) {
    first = std::max<char32_t>(first, 0x20);
    last = std::min<char32_t>(last, 0xFFFF);
    // With 32 bits, c can step past 0xFFFF and end the loop, where a 16-bit counter would wrap to
    // 0. A span wholly above 0xFFFF is empty after the clamping.
    for (char32_t c = first; c <= last && first <= last; ++c) {
      if (!is_surrogate(c) && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0) {
        found.push_back(c);
      }
    }
  }
  // body_face_has does a binary search on this list, so it must be ascending.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Neighbours one apart join into a first-last pair: 0x41, 0x42, 0x43, 0x61 gives 0x41, 0x43, 0x61,
// 0x61, 0. Empty input gives just the closing 0.
std::vector<ImWchar> glyph_ranges(std::span<const char32_t> code_points) {
  std::vector<ImWchar> ranges;
  for (size_t i = 0; i < code_points.size();) {
    const char32_t first = code_points[i];
    char32_t last = first;
    while (++i < code_points.size() && code_points[i] == last + 1) last = code_points[i];
    if (first == 0 || last > 0xFFFF) continue;  // 0 ends the list; ImGui holds 16-bit codes
    ranges.push_back(static_cast<ImWchar>(first));
    ranges.push_back(static_cast<ImWchar>(last));
  }
  ranges.push_back(0);
  return ranges;
}

// Earlier candidates take all they can: for A, B, C, a font with A and B supplies both, and a
// later one with B and C adds only C. Fonts that add nothing don't count towards max_fonts;
// characters no font has are dropped.
std::vector<FallbackFont> choose_fallback_fonts(std::span<const char32_t> wanted,
                                                std::span<const FontFileRef> candidates,
                                                size_t max_fonts) {
  std::vector<char32_t> missing(wanted.begin(), wanted.end());
  std::vector<FallbackFont> chosen;
  for (const FontFileRef& candidate : candidates) {
    if (missing.empty() || chosen.size() >= max_fonts) break;
    std::optional<std::vector<uint8_t>> bytes = read_font_file(candidate.path);
    if (!bytes) continue;
    std::optional<FontFace> face = FontFace::open(*bytes, candidate.index);
    if (!face) continue;
    std::vector<char32_t> supplied;
    std::vector<char32_t> still_missing;
    for (char32_t c : missing) (face->has(c) ? supplied : still_missing).push_back(c);
    if (supplied.empty()) continue;
    missing = std::move(still_missing);
    chosen.push_back({candidate.path, candidate.index,
                      std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)),
                      std::move(supplied)});
  }
  return chosen;
}

}  // namespace vantir
