// Draws ImGui's draw data with whatever OpenGL the window got: ImGui's OpenGL 3 backend on
// OpenGL 3.0 and later, a fixed-function renderer of our own on OpenGL 2.1, whose version
// ImGui's backend refuses.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace vantir {

// One OpenGL context's ImGui renderer (the context must be current for every call).
class Renderer {
 public:
  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() { shutdown(); }

  // `glsl_version` is the shader version line of the context's OpenGL ("#version 330 core",
  // "#version 130"); null for OpenGL 2.1, which is drawn without shaders. False when the
  // renderer cannot start.
  bool init(const char* glsl_version);
  void shutdown();
  void new_frame();
  void render(ImDrawData* draw_data);
  // After the font atlas was built again: uploads it in place of the old texture.
  void reload_fonts_texture();
  bool fixed_function() const { return kind_ == Kind::FixedFunction; }

 private:
  enum class Kind { None, Shaders, FixedFunction };
  Kind kind_ = Kind::None;
  unsigned int fixed_fonts_texture_ = 0;
};

// A digest of everything that decides the picture a draw data paints: vertices, indices,
// clip rectangles, textures, callbacks and the display's size. Equal digests paint equal
// pictures.
uint64_t draw_data_digest(const ImDrawData& draw_data);

}  // namespace vantir
