// The chunk route: a file made from the chunks its old version already holds, copied locally,
// and the chunks it lacks, fetched as compressed objects many at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/launcher_state.h"
#include "fetch/client.h"
#include "fetch/part_files.h"
#include "fetch/run_sources.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/release_index.h"
#include "fetch/transfer_control.h"
#include "fetch/transfers.h"

namespace vantir {

struct ChunkRouteRun {
  UpdateClient& client;  // its settings, and the run's transfer loop every request goes through
  RunSources& sources;   // the run's: the base, then the mirrors, with what the run learnt
  SharedState& state;
  TransferControl* control = nullptr;
  // The run's speed limit budget; none: the calls share one of their own.
  SpeedBudget* budget = nullptr;
};

// What became of one file on the chunk route.
enum class ChunkOutcome {
  made,       // in place, its digest checked
  not_worth,  // the chunks it lacks, with their requests, cost at least the next route: nothing
              // else was fetched
  held,       // whole and checked in its part file, which may not replace the old file yet
};

// Objects of the site fetched many at once, each from the first source that has it whole with
// its named size and digest (at most `limit` bytes): one result per reference, in order, the
// error saying why none could be used. The figures count each object's bytes once it is whole.
std::vector<Result<std::string>> fetch_objects(const ChunkRouteRun& run,
                                               std::span<const ObjectRef> refs, uint64_t limit);

// One file for the chunk route: `entry` made at `target` through the part file `part` from its
// chunk list `list` (the list object's bytes, compressed as publishing stores them).
// `other_route_bytes` is what the next route would fetch, counted in the state's totals
// already. `old_path`, when given, holds the old bytes instead of the target (a part file of
// another version where no target is yet).
struct ChunkJob {
  const FileEntry* entry = nullptr;
  std::filesystem::path target;
  std::filesystem::path part;
  std::string list;
  uint64_t other_route_bytes = 0;
  std::filesystem::path old_path;
};

// Makes each file of `jobs`, their chunks in flight together: the chunks the old file holds
// are copied from it, the others fetched from the run's sources (each chunk from the next
// source when one fails it; one whose connection drops continues with a range), each checked
// by its object's digest, its declared size and its own digest as it is decoded into place,
// then the whole file by the manifest's digest before it replaces the old one. The figures are
// moved to what this route fetches. An error says why the route cannot be used for that file
// (its part file is gone, the old file untouched, the figures count the next route again); the
// other files go on.
std::vector<Result<ChunkOutcome>> make_from_chunks(const ChunkRouteRun& run,
                                                   std::span<const ChunkJob> jobs);

// An object of the site from the first source that has it whole with the named digest, at most
// `limit` bytes; the error says why none could be used.
// A source out of reach or silent is set aside for the rest of the run.
Result<std::string> fetch_object(UpdateClient& client, RunSources& sources, const ObjectRef& ref,
                                 uint64_t limit, std::string_view what);

// The files of `files` whose chunk list `index` names and whose old version is in place, made
// on the chunk route unless a patch or a local copy serves them. The others, and those whose
// route failed (with one status line), go into `rest`. False when no file took the route
// (`rest` is then left empty). `network_size` is what the next route would fetch for a file.
bool make_chunked_files(UpdateClient& client, RunSources& sources, SpeedBudget& budget,
                        const std::filesystem::path& game_dir, const std::vector<FileEntry>& files,
                        const ReleaseIndex& index, VerifiedCache& cache, const BuildNames& taken,
                        SharedState& state, const StatusListener& listener,
                        TransferControl* control,
                        const std::function<uint64_t(const FileEntry&)>& network_size,
                        std::vector<FileEntry>& rest);

}  // namespace vantir
