#include "run/download.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "model/language.h"
#include "platform/disk_space.h"
#include "platform/file.h"
#include "fetch/chunk_route.h"
#include "fetch/part_files.h"
#include "fetch/run_sources.h"
#include "fetch/transfer_loop.h"
#include "release/relative_path.h"
#include "release/release_index.h"

namespace vantir {

namespace fs = std::filesystem;

uint64_t space_needed(const fs::path& game_dir, std::span<const FileEntry> files,
                      size_t in_flight) {
  const auto add = [](uint64_t a, uint64_t b) {
    return b > ~uint64_t{0} - a ? ~uint64_t{0} : a + b;
  };
  uint64_t growth = 0;
  std::vector<uint64_t> overlap;
  std::vector<std::string_view> components;
  for (const FileEntry& entry : files) {
    if (!split_relative_path(entry.path, components)) continue;
    fs::path target = game_dir;
    for (const std::string_view component : components) target /= utf8_to_path(component);
    const auto old = platform::file_info(target);
    const fs::path part_file = part_path_for(target);
    const auto part = platform::file_info(part_file);
    const uint64_t old_size = old && old->regular ? old->size : 0;
    const uint64_t part_size =
        part && part->regular && continues_as(read_part_record(part_file), entry.sha256)
            ? std::min(part->size, entry.size)
            : 0;
    const uint64_t to_write = entry.size - part_size;
    // What stays after the old file is replaced, and what the old file holds until then.
    growth = add(growth, to_write > old_size ? to_write - old_size : 0);
    overlap.push_back(std::min(to_write, old_size));
  }
  // At most `in_flight` files are written at once beside their old versions.
  const size_t count = std::min(in_flight, overlap.size());
  std::partial_sort(overlap.begin(), overlap.begin() + static_cast<std::ptrdiff_t>(count),
                    overlap.end(), std::greater<>());
  for (size_t i = 0; i < count; ++i) growth = add(growth, overlap[i]);
  return growth;
}

Status download_files(UpdateClient& client, std::string_view base, const fs::path& game_dir,
                      const std::vector<FileEntry>& files, VerifiedCache& cache, SharedState& state,
                      std::span<const FileEntry> build_files, const StatusListener& listener,
                      const std::vector<std::string>& mirrors, TransferControl* control,
                      const std::optional<ObjectRef>& index_ref) {
  // Its connections end with it: kept alive, they would hold the server's slots until the next.
  struct CloseConnections {
    TransferLoop& loop;
    ~CloseConnections() { loop.close_connections(); }
  } close_connections{transfer_loop(client)};
  // What the run learns of its sources and spends of its speed limit holds for every stage.
  RunSources sources(download_sources(base, mirrors));
  SpeedBudget budget;
  std::optional<ReleaseIndex> index;
  if (index_ref && !files.empty()) {
    auto fetched = fetch_release_index(client, sources, *index_ref,
                                       build_files.empty() ? files.size() : build_files.size());
    if (fetched) {
      index = std::move(*fetched);
    } else {
      const std::string line = "The list of compressed files cannot be used (" + fetched.error() +
                               "); downloading whole files\u2026";
      if (listener) listener(line);
      state.write([&](LauncherState& s) { s.status = line; });
    }
  }
  // What crosses the network for a file: the object that stands in for it, where there is one.
  // The route itself is chosen as the file starts; this is the same choice.
  std::vector<std::string_view> parts;
  const auto network_size = [&](const FileEntry& entry) {
    const auto found =
        index ? index->files.find(lowercase_digest(entry.sha256)) : decltype(index->files.end()){};
    if (!index || found == index->files.end() || !split_relative_path(entry.path, parts)) {
      return entry.size;
    }
    fs::path target = game_dir;
    for (const std::string_view part : parts) target /= utf8_to_path(part);
    const fs::path part = part_path_for(target);
    const auto part_file = platform::file_info(part);
    if (part_file && part_file->size > 0 && continues_as(read_part_record(part), entry.sha256)) {
      return entry.size;
    }
    if (const auto patch = proven_patch(*index, cache, entry, target)) return patch->object.size;
    return found->second.zstd ? found->second.zstd->size : entry.size;
  };
  uint64_t total = 0;
  for (const FileEntry& entry : files) {
    const uint64_t size = network_size(entry);
    // A hostile manifest's sizes must not wrap the total round to a small number.
    total = size > ~uint64_t{0} - total ? ~uint64_t{0} : total + size;
  }
  state.write([&](LauncherState& s) {
    s.total_bytes = total;
    s.downloaded_bytes = 0;
    if (!files.empty()) s.phase = Phase::Downloading;
  });
  if (files.empty()) return {};

  std::vector<std::string_view> components;
  for (const FileEntry& entry : files) {
    // The list normally comes from verification; a path it would reject never reaches the
    // disk, and nothing is fetched for a list that holds one.
    if (!split_relative_path(entry.path, components)) {
      return fail("Unsafe path in update: " + entry.path);
    }
  }
  // Better now than half-way through, with a write error.
  if (const auto free = platform::free_space_for_user(game_dir)) {
    const uint64_t needed =
        space_needed(game_dir, files, std::max<size_t>(1, client.settings().max_streams));
    if (needed > *free) {
      return fail(msg("Not enough free space: the update needs {size}, {free} is free.")
                      .size("size", needed)
                      .size("free", *free));
    }
  }
  BuildNames taken(build_files.empty() ? std::span<const FileEntry>(files) : build_files);
  std::vector<FileEntry> rest;
  const bool chunked =
      index && make_chunked_files(client, sources, budget, game_dir, files, *index, cache, taken,
                                  state, listener, control, network_size, rest);
  return fetch_files(client, sources, budget, game_dir, chunked ? std::span(rest) : std::span(files),
                     std::move(taken), cache, state, listener, control,
                     index ? &*index : nullptr);
}

}  // namespace vantir
