// File verification: safe manifest paths, SHA-256 of files, and the check of a whole build.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/launcher_state.h"
#include "base/result.h"
#include "update/local_records.h"
#include "update/manifest.h"

namespace vantir {

// Same length and equal ignoring ASCII case; an empty digest on either side never matches.
bool digests_match(std::string_view a, std::string_view b);

// Lowercase hex SHA-256 of the file, or the empty text when it cannot be opened or read.
std::string sha256_file(const std::filesystem::path& file);

// Whether a manifest path may be used under the game folder ("/" and "\" both separate).
bool is_safe_relative_path(std::string_view path);

// The game folder joined with a safe manifest path, split the way the check reads it, so that
// "data\x.pck" lands in the folder data on every platform; empty for an unsafe path.
std::filesystem::path target_path(const std::filesystem::path& game_dir, std::string_view path);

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
