// Content-defined chunks of large files: a file is cut where its content says (a gear hash over
// the last bytes, FastCDC's cut rule), so an insertion moves only the cuts around it and the
// chunks after it are the same bytes as before. The site keeps each chunk as an object, and a
// chunk list per file says which chunks make it; a launcher fetches only the chunks its old file
// does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace vantir {

// The chunker's sizes. Measured on the release pairs of bench/run-deltas: 16/64/256 KiB made the
// fewest bytes for a jump over releases without costing more requests than a file has 64 KiB.
struct ChunkSizes {
  uint32_t min = 16 << 10;
  uint32_t average = 64 << 10;
  uint32_t max = 256 << 10;
};
inline constexpr ChunkSizes kChunkSizes{};

// What a chunk's request costs beside its body, in bytes of the body it could have carried: its
// headers both ways and its share of the round trips. Many tiny chunks lose to one object a
// little larger than their sum.
inline constexpr uint64_t kChunkRequestCost = 2 << 10;

// Files smaller than this are never chunked: their compressed object costs about as much.
inline constexpr uint64_t kChunkedFileMin = uint64_t{1} << 20;

// The length of the chunk that starts `data`: at most `sizes.max`, at least `sizes.min` unless
// the data ends first.
size_t next_chunk(std::span<const unsigned char> data, const ChunkSizes& sizes = kChunkSizes);

// Calls on_chunk(offset, size) for every chunk of `data` in order.
void for_each_chunk(std::span<const char> data,
                    const std::function<void(uint64_t offset, size_t size)>& on_chunk,
                    const ChunkSizes& sizes = kChunkSizes);

// The chunks of `data` by the digest of their bytes (lowercase): where each first stands and
// how long it is. What a launcher's old file holds, or what a publisher's old release held.
struct ChunkPlace {
  uint64_t offset = 0;
  size_t size = 0;
};
std::unordered_map<std::string, ChunkPlace> chunks_by_digest(std::span<const char> data,
                                                             const ChunkSizes& sizes = kChunkSizes);

// One chunk of a file: where it stands, its bytes' digest, and the object (its bytes compressed
// with zstd) that holds it.
struct ChunkRef {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string sha256;
  ObjectRef object;
  bool operator==(const ChunkRef&) const = default;
};

struct ChunkList {
  uint64_t size = 0;  // the file's
  std::vector<ChunkRef> chunks;
  bool operator==(const ChunkList&) const = default;
};

// The most bytes a chunk list may have (about 400,000 chunks, a 25 GiB file).
inline constexpr uint64_t kChunkListBodyLimit = uint64_t{64} << 20;

// The most bytes the chunk list of a file of `size` bytes may have, compressed or not: no chunk
// but the last is shorter than the chunker's minimum, and each takes at most 256 bytes of the
// list.
uint64_t chunk_list_body_limit(uint64_t size);

// Reads a chunk list: {"size": N, "chunks": [[offset, size, sha256, object sha256, object size],
// ...]} (each chunk may also be an object with those names). Errors as in parse_manifest. Only
// the form is checked here; check_chunk_list judges it against the file.
Result<ChunkList> parse_chunk_list(std::string_view text);

// The compact JSON of a list, each chunk in the array form.
std::string chunk_list_json(const ChunkList& list);

// Whether `list` can make a file of `size` bytes: chunks in order, each starting where the one
// before ended, none empty or larger than the chunker makes, the last ending at the file's end,
// and no object larger than zstd could make of its chunk. The error says what is wrong.
Status check_chunk_list(const ChunkList& list, uint64_t size);

}  // namespace vantir
