// Shortcuts to the launcher, made once in the run that carries the player's install choice.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/launcher_state.h"
#include "model/run_log.h"

namespace vantir {

// Copies the launcher into the game folder and makes the chosen shortcuts to it. Nothing here
// fails the run: each failed shortcut is one line "shortcut ({kind}) failed: {detail}" on the
// standard error stream, and in `log` when one is given.
void install_shortcuts(const InstallChoice& choice, const RunLog* log = nullptr);

// The launcher's copy in the game folder, which the shortcuts start.
std::filesystem::path installed_launcher(const std::filesystem::path& game_dir);

// Removes both shortcuts from the folders install_shortcuts would put them in now; one that is
// not there counts as removed. The error names the first that could not be removed.
Status remove_shortcuts();

// Desktop entry value escaping: a string value (the "\\", "\n", "\t", "\r" and leading "\s"
// escapes), and an Exec value that starts exactly `program` with no arguments (quoted, with
// the quoting escapes, "%" doubled, then escaped as a string). The text must be valid UTF-8.
std::string desktop_entry_string(std::string_view text);
std::string desktop_entry_exec(std::string_view program);

}  // namespace vantir
