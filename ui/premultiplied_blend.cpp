// The blend switch runs as a draw-list callback while the renderer draws the list.
#include "ui/premultiplied_blend.h"

#ifdef _WIN32
#include <windows.h>
#endif
// After windows.h on Windows, which it needs.
#include <GL/gl.h>

namespace vantir {
namespace {

void premultiplied_blend(const ImDrawList*, const ImDrawCmd*) {
  // OpenGL 1.1, available everywhere; the renderer restores its own blending afterwards.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace

void begin_premultiplied_blend(ImDrawList* painter) {
  painter->AddCallback(premultiplied_blend, nullptr);
}

void end_premultiplied_blend(ImDrawList* painter) {
  painter->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace vantir
