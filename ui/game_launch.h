// Starting the game: its options from "launch.cfg" and the process start behind Play.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/launcher_state.h"

namespace vantir {

// The extra game arguments a launch.cfg text asks for: "--rendering-driver" and the driver for
// every rendering_driver line naming "metal", "vulkan" or "d3d12", in file order. Text that is
// not UTF-8 asks for nothing.
std::vector<std::string> launch_options_from(std::string_view text);

// launch_options_from the "launch.cfg" in the data folder; nothing when it cannot be read.
std::vector<std::string> read_launch_options(const std::filesystem::path& data_folder);

// Play: starts `game_exe` in its own folder with the launch options of the data folder, without
// waiting for it. Returns true when the game is running and the window should close; when it
// cannot be started the state shows Failed with "Cannot start the game: {error}" and marks it
// as a failed start (game_start_failed), which the heading names. An absent
// `game_exe` does nothing.
bool start_game(const std::optional<std::filesystem::path>& game_exe, SharedState& state);

}  // namespace vantir
