// What a font file can draw: its character map read with stb_truetype, glyph ranges for the
// atlas, and the choice of system fonts that supply characters the embedded faces lack.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vantir {

struct FontFaceInfo;

// One face of a font file (a collection holds several), read in place: the bytes must outlive
// it.
class FontFace {
 public:
  // Nothing when the bytes are no font stb_truetype can read or `index` is out of range.
  static std::optional<FontFace> open(std::span<const uint8_t> bytes, int index = 0);
  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  ~FontFace();

  // Whether the face has a glyph for `code_point` (ImGui draws the Basic Multilingual Plane).
  bool has(char32_t code_point) const;
  // Every code point from U+0020 to U+FFFF that the face draws, ascending.
  std::vector<char32_t> code_points() const;

 private:
  explicit FontFace(std::unique_ptr<FontFaceInfo> info);
  std::unique_ptr<FontFaceInfo> info_;
};

// ImGui glyph ranges (pairs of first and last, ended by 0) covering ascending `code_points`.
std::vector<ImWchar> glyph_ranges(std::span<const char32_t> code_points);

// A system font file with the characters it supplies, held in memory for the atlas.
struct FallbackFont {
  std::filesystem::path path;
  int index = 0;
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // shared with every atlas built from it
  std::vector<char32_t> code_points;  // ascending; only those that were asked for
};

// A face of a font file on disk, as the system's font list names it.
struct FontFileRef {
  std::filesystem::path path;
  int index = 0;
};

// Walks `candidates` in order and takes from each the wanted code points that no earlier font
// supplied, until all are supplied or `max_fonts` are chosen. Files that cannot be read or are
// no usable font are skipped. `wanted` is ascending.
std::vector<FallbackFont> choose_fallback_fonts(std::span<const char32_t> wanted,
                                                std::span<const FontFileRef> candidates,
                                                size_t max_fonts = 4);

// The fonts of this system that may have some of `wanted`, best first: fontconfig's sorted
// match on Linux, the Windows fonts folder with the usual script fonts first on Windows.
std::vector<FontFileRef> system_font_candidates(std::span<const char32_t> wanted);

}  // namespace vantir
