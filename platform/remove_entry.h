// Removing single entries inside a folder that others may write into (the game folder), never
// through a link: what a link points to stays where it is.
#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"

namespace vantir::platform {

// True when the path itself is a link (a symbolic link; on Windows any reparse point, junctions
// included), without following it.
bool is_link(const std::filesystem::path& path);

enum class Removal {
  removed,
  absent,
  // Left in place: a folder on the way is a link or not a folder, the entry is a folder where a
  // file was asked for, or (for `folder`) the folder still holds something or is a link.
  kept,
};

// Removes the entry `components` (plain names) below `root`. Without `folder`, a file or a link
// at the end goes (the link itself); with it, only an empty folder does. No link below `root` is
// followed, and a folder on the way that is swapped for a link meanwhile is not entered. `root`
// itself is taken as it is: the player chose it. The error is the system's text.
Result<Removal> remove_beneath(const std::filesystem::path& root,
                               std::span<const std::filesystem::path> components, bool folder);

}  // namespace vantir::platform
