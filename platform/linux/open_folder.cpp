// The file manager through xdg-open, which hands the folder to the desktop's own choice.
#include "platform/open_folder.h"

#include "base/unicode.h"
#include "platform/spawn.h"

namespace vantir::platform {

Status open_folder(const std::filesystem::path& folder) {
  SpawnOptions options;
  options.program = "xdg-open";
  // Absolute, so a folder name that starts with "-" can never read as an option.
  options.args = {std::filesystem::absolute(folder).string()};
  auto started = spawn_detached(options);
  if (!started) return fail("cannot open " + path_to_utf8(folder) + ": " + started.error());
  return {};
}

}  // namespace vantir::platform
