// The launcher's version line: the window's corner shows it, and --version prints it.
#pragma once

#include <string>
#include <string_view>

namespace vantir {

// "Launcher 0.1.7  ·  Game 0.2.1  ·  linux"; the game part is "?" while it is unknown. A build
// for a package manager adds "  ·  package", a build without release keys "  ·  unsigned build".
std::string version_line(std::string_view game_version);

}  // namespace vantir
