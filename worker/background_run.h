// The run the system starts while the player is away (VantirLauncher --background), and keeping
// its registration with the system in step with the install and the player's setting.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "model/run_log.h"

namespace vantir {

// How a background run ended, as its exit status.
enum class BackgroundOutcome : int {
  done = 0,  // up to date, nothing to do, or another run holds the data folder
  failed = 1,
};

// No window and no question: reads the records, checks the manifest and brings the installed
// game up to date under the player's speed limit, at background priority, never replacing the
// launcher and never a file of a running game; writes its outcome to the log. A data folder
// without an install, or with the setting off, ends at once without a trace; so does a run that
// finds another holding the data folder (one line in the log). A window's stop request ends it
// within moments, its part files kept.
BackgroundOutcome run_in_background();

// The launcher the system should start: the one this program runs as, unless it self-updates and
// the install's copy is in the game folder, which is what the shortcuts start and what survives
// the download folder being tidied.
std::filesystem::path background_launcher(const std::filesystem::path& game_dir);

// With the setting on (settings.json), registers the background run for background_launcher()
// unless exactly that is registered already (first install, or the launcher moved). A failure is
// one line in the log: the update in the window still works.
void keep_background_registration(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& game_dir, const RunLog& log);

// The Menu's "Update in the background": saves the setting, then registers (when the game is
// installed) or removes the registration. The error is the player's text.
Status set_update_in_background(const std::filesystem::path& data_dir, bool on);

}  // namespace vantir
