// The worker's side of the install location: carrying out the player's choice and settling
// which folder holds the game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/launcher_state.h"
#include "base/result.h"
#include "release/manifest.h"

namespace vantir {

// The release being installed, as the Apps and features entry shows it.
struct InstalledRelease {
  std::string version;
  uint64_t size = 0;
};

// Creates the chosen folder, records it in install.json and, when asked (and allowed), copies
// the launcher, makes the shortcuts and, once the copy is in place, lists the game under Apps
// and features (Windows) with the copy's --uninstall as its uninstall command. Errors:
// "cannot create {folder}: {error}" and "cannot save the install location: {error}".
Status apply_install_choice(const InstallChoice& choice, const std::filesystem::path& data_dir,
                            bool allow_shortcuts = true, const InstalledRelease& release = {});

// The game folder from install.json, else the legacy "game" folder in the data folder (which is
// then recorded). When neither gives a folder, publishes ChooseInstallLocation with the size of
// the whole build and returns nothing: the run ends there.
std::optional<std::filesystem::path> settle_game_folder(const std::filesystem::path& data_dir,
                                                        const PlatformBuild& build,
                                                        SharedState& state);

}  // namespace vantir
