// Uninstalling the game: what the launcher put on the disk goes, what the player added stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/launcher_state.h"
#include "release/manifest.h"

namespace vantir {

// What an uninstall removes and what it leaves.
struct UninstallReport {
  size_t removed_files = 0;
  // Files the player added, left in place: paths relative to the game folder.
  std::vector<std::filesystem::path> kept;
};

// The manifest paths of the kept release's build (kept_manifest.json): the files the last
// finished run left in the game folder. Empty when there is none.
std::vector<std::string> kept_release_files(const std::filesystem::path& data_dir);

// What removing the files a release dropped did.
struct DroppedFiles {
  std::vector<std::string> removed;  // manifest paths removed
  std::vector<std::string> left;     // manifest paths that could not be removed
  std::vector<std::string> errors;   // why, "cannot remove {path}: {error}"
};

// Removes the files `previous` lists (manifest paths of earlier releases) that `current` does
// not, with the part files a download of them left and the folders that leaves empty; never
// through a link, never a file no release listed, never the game folder itself.
DroppedFiles remove_dropped_files(const std::filesystem::path& game_dir,
                                  const std::vector<std::string>& previous,
                                  std::span<const FileEntry> current);

// What the window shows behind the uninstall confirmation, where no update runs: the version
// and news of the release the last finished run kept, nothing more.
LauncherState installed_state(const std::filesystem::path& data_dir);

// The game folder an uninstall would remove the game from (install.json), or nothing when no
// game is installed.
std::optional<std::filesystem::path> installed_game_folder(const std::filesystem::path& data_dir);

// Removes the game: the files that the kept release's manifest and the verified cache name,
// never through a link; folders left empty; the launcher's copy in the game folder; both
// shortcuts; the Apps and features entry (Windows); and the launcher's records in `data_dir`.
// Everything else stays. When a file cannot be removed, the shortcuts, the entry and the records
// stay too, so the uninstall can be run again; the error is "cannot remove {path}: {error}".
// A launcher running from the game folder cannot delete its own file on Windows: run this from
// a copy elsewhere.
Result<UninstallReport> uninstall_game(const std::filesystem::path& data_dir);

}  // namespace vantir
