// The frame loop's rules as pure functions, so they are tested without a window.
#include "app/frame_rules.h"

#include <algorithm>
#include <string>

namespace vantir {

// Stateless decisions for the frame loop: each answer depends only on the arguments, so the caller
// keeps the frame count and flags and must pass current values.
std::chrono::milliseconds repaint_interval(Phase phase) {
  switch (phase) {
    case Phase::Checking:
    case Phase::Downloading:
    case Phase::Restarting:
      return std::chrono::milliseconds(33);
    // These phases leave the switch for the slower interval, as does a phase without a case here.
    case Phase::Ready:
    case Phase::Failed:
    case Phase::ChooseInstallLocation:
      break;
  }
  return std::chrono::milliseconds(100);
}

bool closes_for_restart(const LauncherState& state) {
  return state.phase == Phase::Restarting && state.handed_over;
}

bool counts_towards_screenshot(bool wait_for_settle, Phase phase, bool auto_install) {
  if (!wait_for_settle) return true;
  if (phase == Phase::Ready || phase == Phase::Failed) return true;
  // Waiting for the player's choice counts as settled, unless auto_install is still set to start a
  // run from it.
  return phase == Phase::ChooseInstallLocation && !auto_install;
}

std::optional<ImageFormat> image_format_for(std::string_view path) {
  // Both separators end a component: a Windows path may use either.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  // The last dot decides: "out.v2/Shot.old.PNG" gives "PNG", then "png", while "shot." gives an
  // empty extension that matches nothing.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // Changing only A to Z keeps the result independent of the locale and leaves UTF-8 bytes intact.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (ext == "png" || ext == "apng") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return ImageFormat::Jpeg;
  return std::nullopt;
}

}  // namespace vantir
