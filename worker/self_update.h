// Replacing the running launcher with the build the manifest publishes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "model/launcher_state.h"
#include "base/result.h"
#include "update/client.h"
#include "update/manifest.h"

namespace vantir {

// Downloads the published launcher beside the running one as "<name>.new", sets the running
// file aside as "<name>.old", moves the new one into place and starts it without waiting.
// Success means a new launcher process is running. Writes only the status text.
Status update_launcher(const LauncherBuild& launcher, UpdateClient& client, std::string_view base,
                       SharedState& state);

// The swap alone: running -> "<name>.old", "<name>.new" -> running; when the second rename
// fails, the old launcher is put back. Error: "cannot replace the launcher: {error}".
Status swap_launcher_files(const std::filesystem::path& running);

// The notice shown when the self-update failed with `failure`.
std::string launcher_update_notice(std::string_view failure);

}  // namespace vantir
