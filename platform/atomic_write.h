// Replacing a small file as a whole: readers see the old content or the new, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vantir::platform {

// Whether a write reaches the disk before it returns, or with the next flush_file_system() of
// its folder: thousands of small objects each flushed on their own cost more than writing them.
enum class Durability { flushed, deferred };

// Writes `contents` to a new temporary file beside `target`, flushes it to disk (unless
// deferred) and renames it over `target`. On failure the temporary file is removed and `target`
// is left as it was. The error is the system's text. Windows flushes each file whatever
// `durability` says: it has no flush of a whole volume that a user may call.
Status write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                             Durability durability = Durability::flushed);

// Brings everything written on the file system that holds `folder` to disk (syncfs on Linux;
// nothing to do on Windows, see above). Called before a file that names deferred writes.
Status flush_file_system(const std::filesystem::path& folder);

}  // namespace vantir::platform
