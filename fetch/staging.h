// The staging folder: where a pre-load keeps the next release's files, whole and named by their
// digests, until a release that has them becomes current. It lies inside the game folder, on the
// same drive, so taking a file from it is a rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/transfer_control.h"
#include "release/local_records.h"
#include "release/manifest.h"

namespace vantir {

// "{game}/.vantir-staging".
std::filesystem::path staging_folder(const std::filesystem::path& game_dir);

// The game-folder path of a staged file, ".vantir-staging/{version}/{sha256 in lowercase}"; empty
// when the version cannot be one folder name.
std::string staged_path(std::string_view version, std::string_view sha256);

// Moves each of `files` that the staging folder holds (any release's, checked by its digest) into
// place by renaming it, records it in `cache`, and returns the files still to fetch. Where
// `control` refuses the placement (the game runs) a staged file stays staged and is not fetched
// either. A staged file with other bytes is removed.
std::vector<FileEntry> place_staged_files(const std::filesystem::path& game_dir,
                                          const std::vector<FileEntry>& files,
                                          VerifiedCache& cache, TransferControl* control);

}  // namespace vantir
