// The transfer engine: files streamed into part files beside their targets, hashed on the fly,
// and moved into place only when the digest matches; the routes that stand in for the plain
// files. The run's sequence is run/download.h.
#pragma once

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

namespace vantir {

// Downloads one file whose size nobody published (the new launcher) into `target` through a
// part file, with the retries and resumes of fetch_files; a body longer than `max_bytes`
// fails. With `count_progress`, its bytes are added to downloaded_bytes. A retry line takes the
// place of `status` during its pause, then the status it had comes back. An `executable` file
// gets execute permission before it is moved into place (Linux). Errors are the player's texts
// ("download failed ({url}): ...").
Status download_file(UpdateClient& client, const std::string& url,
                     const std::filesystem::path& target, std::string_view expected_sha256,
                     uint64_t max_bytes, SharedState& state, bool count_progress,
                     bool executable = false);

// Hears every status line a download run publishes ("Downloading {path}…", each retry), in
// order, on the downloading thread; sampling the state would miss most of them.
using StatusListener = std::function<void(const std::string& line)>;

// The files of `files` fetched into `game_dir` several at a time on the client's transfer loop,
// each by the cheapest route it can prove (the run's description in run/download.h), with the
// run's sources and speed budget; `taken` names the build's files and folders. The first failure
// that is not retried stops the run with its text.
Status fetch_files(UpdateClient& client, RunSources& sources, SpeedBudget& budget,
                   const std::filesystem::path& game_dir, std::span<const FileEntry> files,
                   BuildNames taken, VerifiedCache& cache, SharedState& state,
                   const StatusListener& listener, TransferControl* control,
                   const ReleaseIndex* index);

// The patch that `index` offers from exactly the content the verified cache says `target`
// holds, while the file is still as verified; none otherwise.
std::optional<PatchRef> proven_patch(const ReleaseIndex& index, const VerifiedCache& cache,
                                     const FileEntry& entry, const std::filesystem::path& target);

// The release index the manifest names, from the first source that has it whole and with the
// named digest, and no larger than a build of `files` files justifies. Its error says why none
// could be used.
// A source out of reach or silent is set aside in `sources` for the rest of the run.
Result<ReleaseIndex> fetch_release_index(UpdateClient& client, RunSources& sources,
                                         const ObjectRef& ref, size_t files);

}  // namespace vantir
