// The system's fonts for characters the embedded faces lack, as fontconfig ranks them.
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <memory>

#include "app/font_faces.h"

namespace vantir {
namespace {

// Enough to cover several scripts at once; a sorted match lists hundreds.
constexpr size_t kMaxCandidates = 16;

template <auto Destroy>
struct FcDeleter {
  template <typename T>
  void operator()(T* p) const {
    Destroy(p);
  }
};

// Only scalable fonts stb_truetype can rasterize: bitmap fonts (PCF, BDF) and Type 1 are not.
bool usable_format(FcPattern* font) {
  FcBool outline = FcFalse;
  if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) return false;
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
  const char* name = reinterpret_cast<const char*>(format);
  return std::strcmp(name, "TrueType") == 0 || std::strcmp(name, "CFF") == 0;
}

}  // namespace

std::vector<FontFileRef> system_font_candidates(std::span<const char32_t> wanted) {
  std::vector<FontFileRef> found;
  if (wanted.empty() || FcInit() == FcFalse) return found;
  std::unique_ptr<FcCharSet, FcDeleter<FcCharSetDestroy>> charset(FcCharSetCreate());
  std::unique_ptr<FcPattern, FcDeleter<FcPatternDestroy>> pattern(FcPatternCreate());
  if (!charset || !pattern) return found;
  for (char32_t c : wanted) FcCharSetAddChar(charset.get(), c);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  // Trimmed: a font that adds nothing to those before it is left out.
  std::unique_ptr<FcFontSet, FcDeleter<FcFontSetDestroy>> fonts(
      FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
  if (!fonts) return found;
  for (int i = 0; i < fonts->nfont && found.size() < kMaxCandidates; ++i) {
    FcPattern* font = fonts->fonts[i];
    FcCharSet* has = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) continue;
    bool useful = false;
    for (char32_t c : wanted) {
      if (FcCharSetHasChar(has, c)) {
        useful = true;
        break;
      }
    }
    if (!useful || !usable_format(font)) continue;
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // The upper bits name an instance of a variable font; the face is the lower ones.
    found.push_back({reinterpret_cast<const char*>(file), index & 0xFFFF});
  }
  return found;
}

}  // namespace vantir
