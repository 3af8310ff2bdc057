// ImGui's OpenGL 3 backend, or for OpenGL 2.1 client-side vertex arrays through the fixed
// pipeline (OpenGL 1.1 calls, which every system's OpenGL library exports).
#include "app/renderer.h"

#ifdef _WIN32
#include <windows.h>
#endif
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstring>
#include <functional>
#include <string_view>

#ifndef GL_FUNC_ADD
// The gl.h that comes with Windows stops at OpenGL 1.1 and lacks this 1.4 token.
#define GL_FUNC_ADD 0x8006
#endif

namespace vantir {
namespace {

using BlendFuncSeparate = void (*)(GLenum, GLenum, GLenum, GLenum);
using BlendEquation = void (*)(GLenum);

// The blending ImGui's OpenGL 3 backend sets: colour over, alpha accumulated. Both are
// OpenGL 1.4, reached through the window shell's loader.
void set_blending() {
  // Looked up once, on the first call, which needs a current context; later calls reuse both
  // pointers, null ones included.
  static const auto separate =
      reinterpret_cast<BlendFuncSeparate>(glfwGetProcAddress("glBlendFuncSeparate"));
  static const auto equation = reinterpret_cast<BlendEquation>(glfwGetProcAddress("glBlendEquation"));
  glEnable(GL_BLEND);
  if (equation != nullptr) equation(GL_FUNC_ADD);
  // The fallback blends colour the same way and differs only in the stored alpha: half-transparent
  // paint over alpha 1 keeps 0.5 * 1 + 1 * 0.5 = 1 with separate factors, but leaves 0.5 * 0.5 + 1
  // * 0.5 = 0.75 without them.
  if (separate != nullptr) {
    separate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
}

// Sets absolute values only, so render_fixed can run it again in the middle of a frame. `width`
// and `height` are framebuffer pixels, while the projection stays in ImGui's display units.
void setup_fixed_state(const ImDrawData& d, int width, int height) {
  set_blending();
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_COLOR_MATERIAL);
  glEnable(GL_SCISSOR_TEST);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glEnable(GL_TEXTURE_2D);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glShadeModel(GL_SMOOTH);
  // Texel times vertex colour: the font atlas is white with its coverage in alpha, so this is what
  // tints the text.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Bottom and top are swapped because ImGui's y runs downwards: for a 960 x 540 display at the
  // origin, y = 0 lands on the top edge and y = 540 on the bottom one.
  glOrtho(d.DisplayPos.x, d.DisplayPos.x + d.DisplaySize.x, d.DisplayPos.y + d.DisplaySize.y,
          d.DisplayPos.y, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void render_fixed(const ImDrawData& d) {
  const int width = static_cast<int>(d.DisplaySize.x * d.FramebufferScale.x);
  const int height = static_cast<int>(d.DisplaySize.y * d.FramebufferScale.y);
  if (width <= 0 || height <= 0) return;
  // Covers the enable flags, the blending and the matrix mode. The matrices and the client arrays
  // are not part of it and are put back by hand below; the viewport and the bound texture stay as
  // the last draw left them.
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TRANSFORM_BIT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  setup_fixed_state(d, width, height);
  const ImVec2 origin = d.DisplayPos;
  const ImVec2 scale = d.FramebufferScale;
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImDrawList* list = d.CmdLists[n];
    const ImDrawVert* vertices = list->VtxBuffer.Data;
    const ImDrawIdx* indices = list->IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // A callback entry has no triangles to draw. ImDrawCallback_ResetRenderState is a marker
      // value, not a function, and must be compared before anything is called.
      if (cmd.UserCallback != nullptr) {
        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
          setup_fixed_state(d, width, height);
        } else {
          cmd.UserCallback(list, &cmd);
        }
        continue;
      }
      // From display units to framebuffer pixels: at scale 1.5 a clip from y 100 to 200 becomes
      // 150 to 300, and in a framebuffer 810 pixels high its scissor box starts at 810 - 300 =
      // 510.
      const float x0 = (cmd.ClipRect.x - origin.x) * scale.x;
      const float y0 = (cmd.ClipRect.y - origin.y) * scale.y;
      const float x1 = (cmd.ClipRect.z - origin.x) * scale.x;
      const float y1 = (cmd.ClipRect.w - origin.y) * scale.y;
      if (x1 <= x0 || y1 <= y0) continue;
      // Without the offset capability ImGui keeps every list's indices within its own
      // vertices, so VtxOffset is always 0 here.
      const ImDrawVert* base = vertices + cmd.VtxOffset;
      glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), &base->pos);
      glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), &base->uv);
      glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), &base->col);
      // Scissor boxes count from the bottom.
      glScissor(static_cast<GLint>(x0), static_cast<GLint>(height - y1),
                static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
      // The id travels as an integer inside ImGui's texture handle, packed the way
      // upload_fonts_texture does it.
      glBindTexture(GL_TEXTURE_2D,
                    static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.GetTexID())));
      // IdxOffset counts indices, not bytes, so it is added to the typed pointer. Vertices and
      // indices are read from ImGui's own memory during this call.
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                     sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                     indices + cmd.IdxOffset);
    }
  }
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  // Each matrix stack is popped under its own mode; glPopAttrib comes last, to bring back the mode
  // the caller had.
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glPopAttrib();
}

// The pixels belong to the atlas; the texture belongs to the caller, which has to delete it.
unsigned int upload_fonts_texture() {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // The texture has one level only. The default minifying filter expects mipmaps and would leave
  // it incomplete, so nothing would be textured.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  // Draw commands pick this handle up while a frame is being built, so the upload has to come
  // before the frame's contents.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id)));
  return id;
}

// Multiplying by an odd number loses no bits modulo 2^64. The result is comparable only within one
// run, since std::hash may differ in the next.
uint64_t mix(uint64_t h, std::string_view bytes) {
  // The library's string hash runs at memory speed; folding keeps the order of the parts.
  return (h ^ std::hash<std::string_view>{}(bytes)) * 0x9E3779B97F4A7C15ULL;
}

// Hashes the raw bytes, so T must have no padding: stray bytes there would make equal values
// differ. draw_data_digest therefore passes an ImDrawCmd field by field.
template <typename T>
uint64_t mix_value(uint64_t h, const T& value) {
  return mix(h, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

}  // namespace

// Can be called again, as it first drops what an earlier call set up. After a failure kind_ stays
// None, and new_frame and render do nothing.
bool Renderer::init(const char* glsl_version) {
  shutdown();
  if (glsl_version != nullptr) {
    if (!ImGui_ImplOpenGL3_Init(glsl_version)) return false;
    kind_ = Kind::Shaders;
    return true;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "vantir_fixed_function";
  kind_ = Kind::FixedFunction;
  return true;
}

// A second call finds None and 0 and touches neither OpenGL nor ImGui. The destructor relies on
// that when it runs after the ImGui context is gone.
void Renderer::shutdown() {
  if (kind_ == Kind::Shaders) ImGui_ImplOpenGL3_Shutdown();
  if (fixed_fonts_texture_ != 0) {
    glDeleteTextures(1, &fixed_fonts_texture_);
    fixed_fonts_texture_ = 0;
    ImGui::GetIO().Fonts->SetTexID(nullptr);
  }
  if (kind_ == Kind::FixedFunction) ImGui::GetIO().BackendRendererName = nullptr;
  kind_ = Kind::None;
}

// The fixed-function font texture is made here on the first frame, not in init.
void Renderer::new_frame() {
  if (kind_ == Kind::Shaders) ImGui_ImplOpenGL3_NewFrame();
  if (kind_ == Kind::FixedFunction && fixed_fonts_texture_ == 0) {
    fixed_fonts_texture_ = upload_fonts_texture();
  }
}

void Renderer::render(ImDrawData* draw_data) {
  if (draw_data == nullptr) return;
  if (kind_ == Kind::Shaders) ImGui_ImplOpenGL3_RenderDrawData(draw_data);
  if (kind_ == Kind::FixedFunction) render_fixed(*draw_data);
}

// The new texture may get another id; upload_fonts_texture hands it to the atlas, so draw data
// built before this call must not be rendered after it.
void Renderer::reload_fonts_texture() {
  if (kind_ == Kind::Shaders) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  } else if (kind_ == Kind::FixedFunction) {
    if (fixed_fonts_texture_ != 0) glDeleteTextures(1, &fixed_fonts_texture_);
    fixed_fonts_texture_ = upload_fonts_texture();
  }
}

// Textures count by handle and callback data by address: new pixels under the same id leave the
// digest unchanged, so whoever reloads the fonts must force a redraw, as run_shell does by
// clearing on_screen.
uint64_t draw_data_digest(const ImDrawData& d) {
  uint64_t h = 0xCBF29CE484222325ULL;
  h = mix_value(h, d.DisplayPos);
  h = mix_value(h, d.DisplaySize);
  h = mix_value(h, d.FramebufferScale);
  h = mix_value(h, d.CmdListsCount);
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImDrawList* list = d.CmdLists[n];
    h = mix(h, std::string_view(reinterpret_cast<const char*>(list->VtxBuffer.Data),
                                static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert)));
    h = mix(h, std::string_view(reinterpret_cast<const char*>(list->IdxBuffer.Data),
                                static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx)));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      h = mix_value(h, cmd.ClipRect);
      h = mix_value(h, cmd.TextureId);
      h = mix_value(h, cmd.VtxOffset);
      h = mix_value(h, cmd.IdxOffset);
      h = mix_value(h, cmd.ElemCount);
      h = mix_value(h, cmd.UserCallback);
      h = mix_value(h, cmd.UserCallbackData);
    }
  }
  return h;
}

}  // namespace vantir
