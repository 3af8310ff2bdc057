// The file manager through xdg-open, which hands the folder to the desktop's own choice.
#include "platform/open_folder.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/spawn.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpener = "xdg-open";

// Whether an executable `name` is on the search path, looked up as posix_spawnp does (the C
// library's default path when PATH is unset), so the player is told what is missing rather
// than the system's "No such file or directory", which reads as if the folder were missing.
bool on_search_path(std::string_view name) {
  const std::string path = env_path("PATH").value_or("/bin:/usr/bin").native();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the current folder.
    const std::string folder = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Status open_folder(const fs::path& folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  const std::string shown = path_to_utf8(error ? folder : absolute);
  if (error || !fs::is_directory(absolute, error)) {
    return fail("cannot open " + shown + ": the folder does not exist");
  }
  if (!on_search_path(kOpener)) {
    return fail("cannot open " + shown +
                ": no program to open folders is installed (xdg-open, from the package "
                "xdg-utils, was not found)");
  }
  SpawnOptions options;
  options.program = kOpener;
  // Absolute, so a folder name that starts with "-" can never read as an option.
  options.args = {absolute.string()};
  // Only its exit status tells whether any program took the folder. Some desktops run the file
  // manager inside it until that closes, so callers run this off the window's thread.
  const auto status = run_and_wait(options);
  if (!status) return fail("cannot open " + shown + ": cannot start xdg-open: " + status.error());
  switch (*status) {
    case 0:
      return {};
    case 3:  // xdg-open: "a required tool could not be found"
      return fail("cannot open " + shown +
                  ": no program to open folders is installed (xdg-open found no file manager)");
    default:
      return fail("cannot open " + shown + ": xdg-open failed (exit status " +
                  std::to_string(*status) + ")");
  }
}

}  // namespace vantir::platform
