// The embedded assets: the two fonts, the key art and the window icon.
#pragma once

#include <cstdint>
#include <span>

namespace vantir::assets {

std::span<const uint8_t> cinzel_regular_ttf();
std::span<const uint8_t> alegreya_sans_medium_ttf();
std::span<const uint8_t> key_art_jpeg();  // 1440 x 810, baseline JPEG
std::span<const uint8_t> icon_png();      // 180 x 180

}  // namespace vantir::assets
