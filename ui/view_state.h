// What the views read and what they give back: a plain copy of what a frame shows, the fields
// the player edits in place, and the request that app/ carries out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "model/launcher_state.h"
#include "ui/install_check.h"
#include "ui/keyboard_focus.h"

namespace vantir {

// The install panel's fields, kept between frames.
struct InstallFields {
  std::string dir_text;
  // The last folder check, kept until the text changes.
  std::optional<FolderCheck> folder_check;
  bool desktop_shortcut = true;
  bool start_menu_shortcut = true;
};

// What the player asked for in a frame. A view returns at most one: a frame has one click.
enum class ViewAction : uint8_t {
  None,
  Retry,
  Install,
  Browse,
  Play,
  Pause,
  Resume,
};

// Everything the main view reads, for one frame.
struct ViewState {
  const LauncherState& launcher;  // the frame's copy of the shared state
  double time = 0.0;              // seconds since the window opened, for animation
  ImTextureID key_art = nullptr;  // none: the window's own fill shows under the shading
  // Downloading, held by the player: the action button reads Resume.
  bool paused = false;
  // "12.4 MB/s · 2 min left" under the progress bar; empty shows nothing.
  std::string rate;
};

// What the views edit in place between frames.
struct ViewFields {
  InstallFields& install;
  KeyboardFocus& focus;
};

}  // namespace vantir
