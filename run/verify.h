// The check of a whole build: which files are in place and which must be fetched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/launcher_state.h"
#include "base/result.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/relative_path.h"

namespace vantir {

// Checks every entry in order; returns copies of the entries to download, or
// "Unsafe path in update: {path}". Updates `cache` and the status text as it goes.
Result<std::vector<FileEntry>> verify_files(const std::filesystem::path& game_dir,
                                            const std::vector<FileEntry>& files,
                                            VerifiedCache& cache, SharedState& state);

// The same check trusting nothing the cache recorded: every file of the right size is hashed
// again, on `threads` threads (0: one per core), and the cache is rebuilt from the results.
// Returns the entries to download in manifest order, or "Unsafe path in update: {path}".
Result<std::vector<FileEntry>> repair_files(const std::filesystem::path& game_dir,
                                            const std::vector<FileEntry>& files,
                                            VerifiedCache& cache, SharedState& state,
                                            unsigned threads = 0);

}  // namespace vantir
