// Replacing a small file as a whole: readers see the old content or the new, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace vantir::platform {

// Writes `contents` to a new temporary file beside `target`, flushes it to disk and renames it
// over `target`. On failure the temporary file is removed and `target` is left as it was. The
// error is the system's text.
Status write_file_atomically(const std::filesystem::path& target, std::string_view contents);

}  // namespace vantir::platform
