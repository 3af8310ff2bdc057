// Uninstalling the game: what the launcher put on the disk goes, what the player added stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"

namespace vantir {

// What an uninstall removes and what it leaves.
struct UninstallReport {
  size_t removed_files = 0;
  // Files the player added, left in place: paths relative to the game folder.
  std::vector<std::filesystem::path> kept;
};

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
