// Per-user folders that only Linux needs for the data folder's fallbacks.
#pragma once

#include <filesystem>
#include <optional>

namespace vantir::platform {

// The home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();

// A folder named "{name}-{uid}" in the temporary folder that only this user can use: created
// with mode 0700 and refused when it is a link, not a folder, owned by someone else or open to
// others (the temporary folder is shared by every user). When refused, a fresh private folder
// made by mkdtemp stands in for the rest of the process.
std::filesystem::path private_temp_folder(const char* name);

}  // namespace vantir::platform
