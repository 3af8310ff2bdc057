// Pre-loads: the next release that the manifest names, fetched ahead of its day into the staging
// folder (fetch/staging.h), and the staging folder kept to what the manifest still pre-loads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "fetch/client.h"
#include "fetch/transfer_control.h"
#include "model/launcher_state.h"
#include "release/manifest.h"

namespace vantir {

// Fetches into the staging folder every file of the release `build.preload` names that the
// installed `build` lacks, whole and checked by its digest, with the routes the index offers and
// under `control` (pause, speed limit, stop: part files stay and the next pre-load continues
// them). Its progress goes to the preload_* fields of `state`, cleared when it ends; the rest of
// the state is left alone. Nothing to do without a pre-load or when it is `current_version`.
Status preload_release(UpdateClient& client, std::string_view base,
                       const std::filesystem::path& game_dir, const PlatformBuild& build,
                       const std::string& current_version,
                       const std::vector<std::string>& mirrors, SharedState& state,
                       TransferControl* control);

// Removes what the staging folder holds that `build` does not pre-load: a withdrawn pre-load,
// another release's, or everything once the pre-loaded release is `current_version`. Returns
// the lines for the log.
std::vector<std::string> settle_staging(const std::filesystem::path& game_dir,
                                        const PlatformBuild& build,
                                        const std::string& current_version);

}  // namespace vantir
