// Quick facts about folders for the install check: whether one exists, and whether this user
// may make files in it, found out by making one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vantir::platform {

// True when the UTF-8 path names an existing folder (links followed). Cheaper than
// std::filesystem for the long chains of parents a pasted text can hold.
bool is_existing_folder(std::string_view path);

// Creates the empty file `name` in `folder` and deletes it again. The file is only ever made
// new: a stale entry of that name is removed first without following it, and a link that appears
// in its place meanwhile makes the probe fail rather than write through it (folders such as /tmp
// are shared with other users). The error is the system's text; a failed deletion is ignored.
Status probe_write(const std::filesystem::path& folder, std::string_view name);

// What installing into a folder that does not exist yet needs: creates the folder `name` in
// `folder`, the empty file `name` inside it, and deletes both. (On Windows an ordinary user may
// make folders but not files in a drive's root.) A stale entry of that name is removed first
// without following it, and nothing is created through a link. The error is the system's text.
Status probe_new_folder(const std::filesystem::path& folder, std::string_view name);

}  // namespace vantir::platform
