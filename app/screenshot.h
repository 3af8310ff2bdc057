// Writing the screenshot picture: PNG or JPEG by the path's extension.
#pragma once

#include <string>

#include "app/launcher_app.h"
#include "base/result.h"

namespace vantir {

// Encodes `image` in the format the extension names (PNG as RGBA; JPEG at quality 75 without
// alpha) and writes it to `path`, replacing a file that is there. Nothing is left behind on
// failure.
Status write_screenshot(const std::string& path, const RgbaImage& image);

}  // namespace vantir
