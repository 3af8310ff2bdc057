// Fonts, theme and key art: the parts of the launcher's look that live inside ImGui.
#include "app/appearance.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/font_faces.h"
#include "assets/assets.h"
#include "ui/text_layout.h"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace vantir {
namespace {

// The characters of the launcher's own texts and of most news, baked with horizontal
// oversampling for sub-pixel letter spacing: Latin with its extensions and the punctuation the
// texts use. The rest of each face is baked without it, which keeps the atlas small.
constexpr ImWchar kSharpBodyRanges[] = {0x0020, 0x017F, 0x0192, 0x0192, 0x0218, 0x021B,
                                        0x2013, 0x2014, 0x2018, 0x201E, 0x2020, 0x2022,
                                        0x2026, 0x2026, 0x2030, 0x2030, 0x2039, 0x203A,
                                        0x20AC, 0x20AC, 0x2122, 0x2122, 0};
constexpr ImWchar kSharpTitleRanges[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201E,
                                         0x2022, 0x2022, 0x2026, 0x2026, 0};

// What the title family takes from the body face where Cinzel lacks it: the punctuation and
// Latin-1 letters the launcher's own headings and labels use. Other characters come as texts
// ask for them.
constexpr char32_t kTitleFromBody[][2] = {{0x0020, 0x00FF}, {0x2013, 0x2014}, {0x2018, 0x201E},
                                          {0x2022, 0x2022}, {0x2026, 0x2026}};

constexpr ImWchar kReplacementChar = 0xFFFD;

// Characters added beyond the embedded faces' own: enough for the news of any language, few
// enough that every size of the body family still fits one texture.
constexpr size_t kMaxExtraGlyphs = 2048;

// Past this the atlas would outgrow what GPUs can hold; larger zooms magnify the glyphs.
constexpr float kMaxFontZoom = 3.0f;

// The character maps of the embedded faces, read once per process.
struct EmbeddedRanges {
  std::vector<char32_t> body_code_points;
  std::vector<ImWchar> body;
  std::vector<ImWchar> title;
};

const EmbeddedRanges& embedded_ranges() {
  static const EmbeddedRanges ranges = [] {
    EmbeddedRanges r;
    if (std::optional<FontFace> body = FontFace::open(assets::alegreya_sans_medium_ttf())) {
      r.body_code_points = body->code_points();
    }
    r.body = glyph_ranges(r.body_code_points);
    std::vector<char32_t> title;
    if (std::optional<FontFace> face = FontFace::open(assets::cinzel_regular_ttf())) {
      title = face->code_points();
    }
    r.title = glyph_ranges(title);
    return r;
  }();
  return ranges;
}

// Glyph ranges and font bytes the atlas's font configurations point to; they stay alive until
// the next set-up replaces the atlas's fonts.
struct AtlasInputs {
  std::vector<std::vector<ImWchar>> ranges;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> fallback_bytes;

  const ImWchar* keep(std::vector<ImWchar> r) {
    ranges.push_back(std::move(r));
    return ranges.back().data();
  }
};

AtlasInputs& atlas_inputs() {
  static AtlasInputs inputs;
  return inputs;
}

struct ReplacementGlyph {
  int rect = -1;
  float pixel_size = 0;
};

ImFontConfig font_config(std::span<const uint8_t> data, float pixels, bool merge,
                         const char* name) {
  ImFontConfig config;
  config.FontData = const_cast<uint8_t*>(data.data());
  config.FontDataSize = static_cast<int>(data.size());
  config.FontDataOwnedByAtlas = false;  // the bytes are the program's own, never freed
  config.FontNo = 0;
  config.SizePixels = pixels;
  config.MergeMode = merge;
  // Horizontal oversampling gives letter-spaced text its sub-pixel placement; large glyphs
  // and high zooms have pixels enough without it, and it would only swell the atlas.
  config.OversampleH = pixels >= 40.0f ? 1 : 2;
  config.OversampleV = 1;
  std::snprintf(config.Name, sizeof config.Name, "%s, %.1fpx", name, pixels);
  return config;
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax;
  const float dy = by - ay;
  const float t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The replacement character as fonts draw it: a solid diamond with a question mark cut out,
// anti-aliased by coverage of distance fields (units of the glyph's half size).
void paint_replacement_glyph(ImFontAtlas* atlas, const ImFontAtlasCustomRect& rect) {
  const float half = static_cast<float>(rect.Width) / 2.0f;
  const float aa = 1.0f / half;
  for (int y = 0; y < rect.Height; ++y) {
    for (int x = 0; x < rect.Width; ++x) {
      const float px = (static_cast<float>(x) + 0.5f - half) / half;
      const float py = (static_cast<float>(y) + 0.5f - half) / half;
      const float diamond = clamp01((0.98f - (std::fabs(px) + std::fabs(py))) / aa + 0.5f);
      // The hook: an arc around (0, -0.22) from the left over the top to the right side.
      const float cx = px;
      const float cy = py + 0.22f;
      const float angle = std::atan2(cy, cx);
      float hook = 1e9f;
      if (angle < 0.6f) hook = std::fabs(std::hypot(cx, cy) - 0.2f);
      hook = std::min(hook, segment_distance(px, py, 0.16f, -0.09f, 0.0f, 0.06f));
      hook = std::min(hook, segment_distance(px, py, 0.0f, 0.06f, 0.0f, 0.16f));
      const float mark = std::min(hook - 0.075f, std::hypot(px, py - 0.36f) - 0.085f);
      const float mark_cover = clamp01(-mark / aa + 0.5f);
      const float alpha = diamond * (1.0f - mark_cover);
      atlas->TexPixelsAlpha8[(rect.Y + y) * atlas->TexWidth + rect.X + x] =
          static_cast<unsigned char>(std::lround(alpha * 255.0f));
    }
  }
}

ImVec4 rgb(int r, int g, int b, int a = 255) {
  return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
          static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f};
}

}  // namespace

std::vector<BakedFont> build_font_atlas(ImFontAtlas& atlas_to_fill, float zoom,
                                        const ExtraGlyphs& extra) {
  if (!(zoom > 0.0f) || !std::isfinite(zoom)) zoom = 1.0f;
  const float bake_zoom = std::min(zoom, kMaxFontZoom);
  ImFontAtlas* atlas = &atlas_to_fill;
  atlas->Clear();
  // Rows beyond the last glyph would only be converted and uploaded.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  // The previous fonts' ranges and bytes are released only now that no configuration names
  // them.
  AtlasInputs& inputs = atlas_inputs();
  inputs = {};
  // ImGui's own font stays loaded, but no family refers to it.
  atlas->AddFontDefault();

  const auto title_face = assets::cinzel_regular_ttf();
  const auto body_face = assets::alegreya_sans_medium_ttf();
  const EmbeddedRanges& embedded = embedded_ranges();
  std::vector<char32_t> title_from_body;
  for (const auto& [first, last] : kTitleFromBody) {
    for (char32_t c = first; c <= last; ++c) title_from_body.push_back(c);
  }
  title_from_body.insert(title_from_body.end(), extra.title_from_body.begin(),
                         extra.title_from_body.end());
  std::sort(title_from_body.begin(), title_from_body.end());
  title_from_body.erase(std::unique(title_from_body.begin(), title_from_body.end()),
                        title_from_body.end());
  const ImWchar* title_fallback_ranges = inputs.keep(glyph_ranges(title_from_body));
  std::vector<const ImWchar*> fallback_ranges;
  for (const FallbackFont& font : extra.fallbacks) {
    fallback_ranges.push_back(inputs.keep(glyph_ranges(font.code_points)));
    inputs.fallback_bytes.push_back(font.bytes);
  }

  std::vector<BakedFont> baked;
  std::vector<ReplacementGlyph> replacements;
  auto add = [&](FontFamily family, float size) {
    const float pixels = size * bake_zoom;
    const bool title = family == FontFamily::Title;
    const auto face = title ? title_face : body_face;
    const char* name = title ? "title" : "body";
    ImFontConfig config = font_config(face, pixels, false, name);
    config.GlyphRanges = title ? kSharpTitleRanges : kSharpBodyRanges;
    ImFont* font = atlas->AddFont(&config);
    ImFontConfig rest = font_config(face, pixels, true, name);
    rest.GlyphRanges = title ? embedded.title.data() : embedded.body.data();
    rest.OversampleH = 1;
    atlas->AddFont(&rest);
    if (title) {
      // The title family falls back to the body face for what Cinzel lacks.
      ImFontConfig fallback = font_config(body_face, pixels, true, "body");
      fallback.GlyphRanges = title_fallback_ranges;
      atlas->AddFont(&fallback);
    }
    // System fonts supply what neither embedded face has, for the texts that need it: the
    // news, and in Chinese, Japanese or Korean every heading and button too.
    for (size_t i = 0; i < extra.fallbacks.size(); ++i) {
      const FallbackFont& system = extra.fallbacks[i];
      if (!system.bytes || system.code_points.empty()) continue;
      ImFontConfig fallback = font_config(*system.bytes, pixels, true, "system");
      fallback.FontNo = system.index;
      // Ideographs are wide and dense: sub-pixel placement would only double their size.
      fallback.OversampleH = 1;
      fallback.GlyphRanges = fallback_ranges[i];
      atlas->AddFont(&fallback);
    }
    font->Scale = 1.0f / bake_zoom;
    // Square, centred on the line, with a little room on either side.
    const int side = std::max(3, static_cast<int>(std::lround(pixels * 0.7f)));
    const float advance = static_cast<float>(side) + pixels * 0.12f;
    const ImVec2 offset(pixels * 0.06f, std::round((pixels - static_cast<float>(side)) * 0.55f));
    replacements.push_back(
        {atlas->AddCustomRectFontGlyph(font, kReplacementChar, side, side, advance, offset),
         pixels});
    baked.push_back({{family, size}, font});
  };
  for (float size : kBodyFontSizes) add(FontFamily::Body, size);
  for (float size : kTitleFontSizes) add(FontFamily::Title, size);

  atlas->Build();
  for (const ReplacementGlyph& glyph : replacements) {
    if (glyph.rect >= 0 && atlas->TexPixelsAlpha8 != nullptr) {
      paint_replacement_glyph(atlas, *atlas->GetCustomRectByIndex(glyph.rect));
    }
  }
  return baked;
}

void install_fonts(ImGuiIO& io, std::vector<BakedFont> fonts) {
  io.IniFilename = nullptr;  // nothing is kept between runs
  // The toolkit's own keyboard navigation stays off: the view's keyboard focus (Tab, Enter,
  // Space) covers every control, child areas included, and paints its own ring.
  register_fonts(io.Fonts, std::move(fonts));
  io.FontDefault = find_font(body_font(kDefaultBodySize));
}

void setup_fonts(ImGuiIO& io, float zoom, const ExtraGlyphs& extra) {
  install_fonts(io, build_font_atlas(*io.Fonts, zoom, extra));
}

bool body_face_has(char32_t code_point) {
  const std::vector<char32_t>& points = embedded_ranges().body_code_points;
  return std::binary_search(points.begin(), points.end(), code_point);
}

bool GlyphSupply::add(const MissingCodePoints& missing) {
  bool changed = false;
  std::vector<char32_t> wanted;
  for (char32_t c : missing.title) {
    if (!tried_title_.insert(c).second || supplied_ >= kMaxExtraGlyphs) continue;
    if (body_face_has(c)) {
      extra_.title_from_body.push_back(c);
      ++supplied_;
      changed = true;
    } else if (tried_body_.insert(c).second) {
      // Neither embedded face has it: the system's fonts, as for the body.
      wanted.push_back(c);
    }
  }
  for (char32_t c : missing.body) {
    if (tried_body_.insert(c).second && supplied_ + wanted.size() < kMaxExtraGlyphs) {
      wanted.push_back(c);
    }
  }
  if (wanted.empty()) return changed;
  for (FallbackFont& font : choose_fallback_fonts(wanted, system_font_candidates(wanted))) {
    supplied_ += font.code_points.size();
    changed = true;
    auto same = std::find_if(extra_.fallbacks.begin(), extra_.fallbacks.end(),
                             [&](const FallbackFont& f) {
                               return f.path == font.path && f.index == font.index;
                             });
    if (same == extra_.fallbacks.end()) {
      extra_.fallbacks.push_back(std::move(font));
      continue;
    }
    std::vector<char32_t>& points = same->code_points;
    points.insert(points.end(), font.code_points.begin(), font.code_points.end());
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
  }
  return changed;
}

void setup_theme(ImGuiStyle& style) {
  ImGuiStyle fresh;  // every size, radius and flag back to ImGui's defaults
  ImGui::StyleColorsDark(&fresh);

  fresh.WindowRounding = 6.0f;
  fresh.PopupRounding = 6.0f;
  fresh.ChildRounding = 0.0f;
  fresh.FrameRounding = 2.0f;
  fresh.GrabRounding = 2.0f;
  fresh.WindowBorderSize = 1.0f;
  fresh.PopupBorderSize = 1.0f;

  const ImVec4 ink = rgb(15, 12, 10);
  const ImVec4 dark_bronze = rgb(107, 85, 49);
  const ImVec4 bronze = rgb(201, 163, 92);
  const ImVec4 gold = rgb(227, 194, 122);
  const ImVec4 field = rgb(0, 0, 0, 90);

  ImVec4* c = fresh.Colors;
  c[ImGuiCol_Text] = rgb(140, 140, 140);
  c[ImGuiCol_WindowBg] = ink;
  c[ImGuiCol_PopupBg] = rgb(27, 27, 27);
  c[ImGuiCol_Border] = rgb(60, 60, 60);
  c[ImGuiCol_Separator] = rgb(60, 60, 60);
  c[ImGuiCol_SeparatorHovered] = bronze;
  c[ImGuiCol_SeparatorActive] = gold;
  c[ImGuiCol_FrameBg] = field;
  c[ImGuiCol_FrameBgHovered] = field;
  c[ImGuiCol_FrameBgActive] = field;
  c[ImGuiCol_TextSelectedBg] = bronze;
  c[ImGuiCol_Button] = dark_bronze;
  c[ImGuiCol_ButtonHovered] = bronze;
  c[ImGuiCol_ButtonActive] = gold;
  c[ImGuiCol_Header] = dark_bronze;
  c[ImGuiCol_HeaderHovered] = bronze;
  c[ImGuiCol_HeaderActive] = gold;
  c[ImGuiCol_ScrollbarGrab] = dark_bronze;
  c[ImGuiCol_ScrollbarGrabHovered] = bronze;
  c[ImGuiCol_ScrollbarGrabActive] = gold;
  c[ImGuiCol_SliderGrab] = dark_bronze;
  c[ImGuiCol_SliderGrabActive] = gold;
  c[ImGuiCol_CheckMark] = gold;
  c[ImGuiCol_ResizeGrip] = dark_bronze;
  c[ImGuiCol_ResizeGripHovered] = bronze;
  c[ImGuiCol_ResizeGripActive] = gold;
  c[ImGuiCol_NavHighlight] = gold;
  style = fresh;
}

std::optional<Image> decode_image(std::span<const uint8_t> encoded) {
  if (encoded.empty()) return std::nullopt;
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(encoded.data(), static_cast<int>(encoded.size()), &width,
                                          &height, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  stbi_image_free(pixels);
  return image;
}

Texture::Texture(Texture&& other) noexcept
    : id_(std::exchange(other.id_, 0)), width_(other.width_), height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) glDeleteTextures(1, &id_);
    id_ = std::exchange(other.id_, 0);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

Texture::~Texture() {
  if (id_ != 0) glDeleteTextures(1, &id_);
}

std::optional<Texture> setup_key_art() {
  std::optional<Image> image = decode_image(assets::key_art_jpeg());
  if (!image) return std::nullopt;
  // The picture is opaque, so its premultiplied colours are its colours.
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return std::nullopt;
  Texture texture(id, image->width, image->height);
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width, image->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image->rgba.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Mipmap generation is OpenGL 3, reached through the window shell's loader.
  using GenerateMipmap = void (*)(GLenum);
  auto generate = reinterpret_cast<GenerateMipmap>(glfwGetProcAddress("glGenerateMipmap"));
  if (generate != nullptr) {
    generate(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  } else {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return texture;
}

}  // namespace vantir
