// What the views read and what they give back: a plain copy of what a frame shows, the fields
// the player edits in place, and the request that app/ carries out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  ToggleMenu,
  CloseOverlay,  // Escape, Cancel, or a click beside the menu
  Repair,
  EditSpeedLimit,
  SaveSpeedLimit,
  ToggleBackgroundUpdates,
  OpenGameFolder,
  OpenLogFolder,
  AskUninstall,
  EditLanguage,
  SaveLanguage,  // ViewFields::language_choice names it
  Uninstall,
  CloseWindow,
};

// What covers the main view; the view behind it takes no input while one is up.
enum class Overlay : uint8_t {
  None,
  Menu,
  SpeedLimit,
  ConfirmUninstall,
  Uninstalling,
  Uninstalled,
  Language,
};

// The speed-limit dialog's fields, filled from the setting when it opens.
struct SpeedLimitFields {
  bool limited = false;
  std::string text;   // MB/s as the player types it
  std::string error;  // why the last Save was refused; empty when it was not
  Message error_message;  // the same, for the window's language
};

// The menu's entries that depend on the run and on the install.
struct MenuState {
  bool can_repair = false;
  bool can_uninstall = false;
  bool game_folder_known = false;
  std::string speed_limit;  // "Off" or "5 MB/s", beside its entry
  bool background_updates = true;  // "On" or "Off" beside "Update in the background"
};

// The uninstall dialogs' texts.
struct UninstallState {
  std::string folder;   // the game folder the confirmation names
  std::string outcome;  // what was removed and kept, once done
  std::string error;    // why it failed, once done
  // The same two as messages, for the window's language.
  std::vector<Message> outcome_lines;  // each line of `outcome`
  Message error_message;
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
  Overlay overlay = Overlay::None;
  MenuState menu{};
  UninstallState uninstall{};
};

// What the views edit in place between frames.
struct ViewFields {
  InstallFields& install;
  KeyboardFocus& focus;
  SpeedLimitFields& speed_limit;
  // The tag of the language the player picked in the list.
  std::string language_choice{};
};

}  // namespace vantir
