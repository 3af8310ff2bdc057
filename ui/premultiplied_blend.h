// Painting with premultiplied colours where ImGui's own blending cannot express them: a light
// whose colour channels exceed its alpha (white at alpha 90 in linear light is (160, 160, 160,
// 90)) adds more light than any unpremultiplied colour can.
#pragma once

#include <imgui.h>

namespace vantir {

// Between these two calls, vertex colours on `painter` are blended as premultiplied RGBA.
void begin_premultiplied_blend(ImDrawList* painter);
void end_premultiplied_blend(ImDrawList* painter);

}  // namespace vantir
