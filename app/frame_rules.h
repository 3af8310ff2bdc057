// The frame loop's small rules: how often to repaint, which frames count towards a screenshot,
// and which picture format a screenshot path asks for.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "model/launcher_state.h"

namespace vantir {

// 33 ms while something moves on its own (checking, downloading, restarting), else 100 ms.
std::chrono::milliseconds repaint_interval(Phase phase);

// Whether the window closes for a self-update: only once the new launcher shows its window,
// not while it is still being waited for.
bool closes_for_restart(const LauncherState& state);

// Whether this frame counts towards the screenshot. A live run counts only once its worker
// has settled; `auto_install` is the flag's value after this frame's automatic install.
bool counts_towards_screenshot(bool wait_for_settle, Phase phase, bool auto_install);

// The frame in which the picture is asked for.
inline constexpr unsigned kScreenshotFrame = 5;

enum class ImageFormat { Png, Jpeg };

// The format named by the extension of the path's last component (ASCII case ignored):
// "png"/"apng" or "jpg"/"jpeg"/"jfif". A leading "." is not an extension, nor is "..".
std::optional<ImageFormat> image_format_for(std::string_view path);

}  // namespace vantir
