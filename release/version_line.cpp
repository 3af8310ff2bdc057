// The version line shared by the window and the command lines.
#include "release/version_line.h"

#include "release/build_kind.h"
#include "release/manifest.h"
#include "release/release_signing.h"

namespace vantir {

std::string version_line(std::string_view game_version) {
  return "Launcher " + std::string(kLauncherVersion) + "  \u00B7  Game " +
         (game_version.empty() ? std::string("?") : std::string(game_version)) + "  \u00B7  " +
         std::string(kPlatformName) +
         // The package manager keeps this build up to date, not the launcher.
         (self_update_built_in() ? "" : "  \u00B7  package") +
         // A build without release keys trusts whatever the server sends; say so where it shows.
         (built_with_release_keys() ? "" : "  \u00B7  unsigned build");
}

}  // namespace vantir
