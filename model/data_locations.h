// Where the update server is, where the launcher keeps its files, and how a picked folder
// becomes the game folder. Pure functions of the environment: nothing is cached.
#pragma once

#include <filesystem>
#include <string>

namespace vantir {

// The one place that names the default update server.
inline constexpr const char* kDefaultUpdateBase = "https://updates.vantir-online.example/launcher/";

// VANTIR_LAUNCHER_BASE (when set and valid Unicode; empty counts as set) or the default,
// always ending in "/".
std::string update_base();

// VANTIR_LAUNCHER_DATA as given; else the platform's per-user data folder + "VantirOnline".
std::filesystem::path data_dir();

// `folder` itself when its last component is "Vantir Online" (ASCII case ignored), else
// `folder` joined with "Vantir Online".
std::filesystem::path game_folder_for(const std::filesystem::path& folder);

// The display text of data_dir() joined with "game": the install field's first value.
std::string default_install_location();

}  // namespace vantir
