// Play: the launch options and the game's process start.
#include "ui/game_launch.h"

#include <array>
#include <fstream>

#include "base/unicode.h"
#include "model/data_locations.h"
#include "model/language.h"
#include "platform/spawn.h"

namespace vantir {
namespace {

// Launch options go from a text file in the data folder through a line parser into the arguments
// of a detached process. The parser copies a driver name out only if it equals an entry of this
// table, so other text in the file never reaches the game's command line. A missing or unreadable
// file gives no arguments and does not stop the start. A failed start is reported through the
// shared state.
constexpr std::array<std::string_view, 3> kRenderingDrivers = {"metal", "vulkan", "d3d12"};

// Quotes need not pair up: ""vulkan" becomes vulkan, and a value of quotes alone becomes empty and
// matches no driver.
std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

}  // namespace

std::vector<std::string> launch_options_from(std::string_view text) {
  std::vector<std::string> args;
  if (!is_valid_utf8(text)) return args;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, equals)) != "rendering_driver") continue;
    // Spaces go before the quotes, so those inside quotes stay: " vulkan " in quotes matches
    // nothing.
    const auto value = strip_quotes(trim_unicode_whitespace(line.substr(equals + 1)));
    for (const auto driver : kRenderingDrivers) {
      if (value == driver) {
        args.emplace_back("--rendering-driver");
        args.emplace_back(driver);
      }
    }
  }
  return args;
}

std::vector<std::string> read_launch_options(const std::filesystem::path& data_folder) {
  std::ifstream file(data_folder / "launch.cfg", std::ios::binary);
  if (!file) return {};
  // istream::read turns a failing read (a folder of that name, an I/O error) into badbit
  // instead of an exception.
  std::string text;
  char buffer[4096];
  // The last, short read fails but still delivers bytes, so gcount decides: 5000 bytes arrive as
  // 4096 and then 904.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
  }
  if (file.bad()) return {};
  return launch_options_from(text);
}

bool start_game(const std::optional<std::filesystem::path>& game_exe, SharedState& state) {
  // Returns false without touching the state, unlike a failed start.
  if (!game_exe) return false;
  platform::SpawnOptions options;
  options.program = *game_exe;
  options.args = read_launch_options(data_dir());
  options.working_dir = game_exe->parent_path();
  const auto started = platform::spawn_detached(options);
  if (started) return true;
  state.write([&](LauncherState& s) {
    s.phase = Phase::Failed;
    set_status(s, msg("Cannot start the game: {error}").text("error", started.error()));
    s.game_start_failed = true;
  });
  return false;
}

}  // namespace vantir
