// A download run's sequence: which files, the release index, the space check, the chunk route's
// files, then the engine for the rest, on one transfer loop with one record of the sources and
// one speed budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/launcher_state.h"
#include "fetch/client.h"
#include "fetch/transfer_control.h"
#include "fetch/transfers.h"
#include "release/local_records.h"
#include "release/manifest.h"

namespace vantir {

// Sets the totals (and Downloading when there is anything to fetch), then downloads the entries
// several at a time, started in list order, and records each in `cache`. A file whose digest
// is already held by a verified file of the game folder is copied from it instead. Transient
// network failures are retried, continuing the part file. `build_files` is the whole build the
// entries come from (empty: just `files`); no part file takes the name of one of its files or
// folders. The first failure that is not retried stops the run with its text.
//
// `mirrors` (the manifest's) hold the same files: a source that fails a request is set aside for
// the rest of the run, in every stage (the index, the chunk lists, the chunks, the files), and the
// file goes on from the next one at once ("Trying another
// server…"); the retry pauses apply only once every source has failed, and a file whose digest
// fails is fetched whole once more, from another source where there is one.
//
// `index`, the release index the manifest names: each file takes the cheapest route it can
// prove, the figures counting the bytes that cross the network: a patch from the exact old file
// the verified cache vouches for; else, where an older version is in place and the index lists
// the file's chunks, the chunks it lacks (fetch/chunk_route.h), when they cost less than the
// next route; else the compressed object, decoded on the way into the part file; else the plain
// file. An object one source refuses is asked from the next; a route that no source serves or
// that cannot work (other bytes, a broken stream, a chunk list that does not add up) takes the
// next with one status line. A part file of an earlier run is
// continued from the plain file (the chunk route keeps its chunks that still have their
// digests). An index that cannot be fetched leaves plain files only.
//
// `control`, when given, pauses the run (transfers stop at once, part files stay, "Paused" and
// `paused` in the state; resuming continues them with ranges) and limits its speed.
Status download_files(UpdateClient& client, std::string_view base,
                      const std::filesystem::path& game_dir, const std::vector<FileEntry>& files,
                      VerifiedCache& cache, SharedState& state,
                      std::span<const FileEntry> build_files = {},
                      const StatusListener& listener = {},
                      const std::vector<std::string>& mirrors = {},
                      TransferControl* control = nullptr,
                      const std::optional<ObjectRef>& index = std::nullopt);

// The disk space a download of `files` into `game_dir` needs beyond what is there: each file's
// bytes still to write (its part file counts as written) less the old file it replaces, plus,
// for the `in_flight` largest, the old file's bytes that stay until the new one is in place.
// Before any download, a run that needs more than the drive has fails with "Not enough free
// space: the update needs {size}, {size} is free."
uint64_t space_needed(const std::filesystem::path& game_dir, std::span<const FileEntry> files,
                      size_t in_flight);

}  // namespace vantir
