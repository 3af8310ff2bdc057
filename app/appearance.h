// The look installed into ImGui once at start-up: the two embedded fonts in every size the
// view uses, the dark theme with bronze and gold accents, and the key-art texture.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "app/font_faces.h"
#include "ui/text_layout.h"

namespace vantir {

// Every size the view draws with, per family; each is baked at size x zoom.
inline constexpr float kTitleFontSizes[] = {14, 16, 17, 18, 20, 26, 28, 66};
inline constexpr float kBodyFontSizes[] = {12, 13.5f, 14, 14.5f, 15, 15.5f, 16};
// The size of ImGui's own widget text (io.FontDefault).
inline constexpr float kDefaultBodySize = 15;

// Characters beyond what the embedded faces bake from the start, added as texts need them.
struct ExtraGlyphs {
  // Characters of title texts that Cinzel lacks and the body face has.
  std::vector<char32_t> title_from_body;
  // System fonts for characters neither embedded face has, merged into the body family.
  std::vector<FallbackFont> fallbacks;
};

// Replaces the atlas's fonts: ImGui's default font plus Cinzel (title family, falling back to
// the body face) and Alegreya Sans (body family) in every size, each with every character its
// face has and the `extra` ones, baked at size x zoom with font->Scale = 1 / zoom so that
// sizes stay in points. Builds the atlas, registers the fonts for layout_text, makes body 15
// the default font, turns off the .ini file and lets the keyboard reach the buttons. Call
// again (then recreate the renderer's font texture) when the zoom or the extras change; a
// zoom change passes the GlyphSupply's extra() again, or the characters it supplied are gone.
void setup_fonts(ImGuiIO& io, float zoom, const ExtraGlyphs& extra = {});

// The two halves of setup_fonts. Building the atlas needs no ImGui context, so it may run on
// another thread while the window opens (one build at a time); installing registers the fonts
// of the context's atlas (io.Fonts, the atlas built) on the UI thread.
std::vector<BakedFont> build_font_atlas(ImFontAtlas& atlas, float zoom,
                                        const ExtraGlyphs& extra = {});
void install_fonts(ImGuiIO& io, std::vector<BakedFont> fonts);

// Whether the embedded body face draws `code_point`.
bool body_face_has(char32_t code_point);

// Grows the atlas as the texts on screen need characters the embedded faces lack: the title
// family takes them from the body face, the body family from the system's fonts. Each
// character is looked for once; the number added is bounded, past it the replacement glyph
// stays.
class GlyphSupply {
 public:
  // Takes what the last frame's texts could not draw; true when the atlas must be set up again
  // with extra().
  bool add(const MissingCodePoints& missing);
  const ExtraGlyphs& extra() const { return extra_; }

 private:
  std::set<char32_t> tried_body_;
  std::set<char32_t> tried_title_;
  size_t supplied_ = 0;
  ExtraGlyphs extra_;
};

// Installs the dark theme with the launcher's changed entries into `style`.
void setup_theme(ImGuiStyle& style);

// A decoded picture: 8-bit RGBA, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes an embedded JPEG or PNG into RGBA with full alpha; nothing when it cannot be read.
std::optional<Image> decode_image(std::span<const uint8_t> encoded);

// An OpenGL texture owned by one object; deleted with it (needs the GL context current).
class Texture {
 public:
  Texture() = default;
  Texture(unsigned int id, int width, int height) : id_(id), width_(width), height_(height) {}
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  ImTextureID imgui_id() const { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id_)); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  unsigned int id_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Decodes the embedded key art and uploads it (linear filtering with mipmaps, clamped to the
// edge). Nothing when it cannot be decoded; the window then runs without it. Needs the GL
// context current.
std::optional<Texture> setup_key_art();

}  // namespace vantir
