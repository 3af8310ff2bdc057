// The release index: one object on the site that says, for every file of a release by its
// digest, which smaller objects can stand in for the plain file. The manifest names it by
// digest, so it is as trustworthy as the manifest; the objects it names are checked by their own
// digests and by the file's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace vantir {

// A zstd patch that makes the file from the old file with digest `from` (zstd's "patch from":
// the old file is the dictionary).
struct PatchRef {
  std::string from;
  ObjectRef object;
  bool operator==(const PatchRef&) const = default;
};

struct IndexEntry {
  // The whole file compressed with zstd.
  std::optional<ObjectRef> zstd;
  // Patches from earlier versions of the file, smaller than the compressed file.
  std::vector<PatchRef> patches;
  // The file's chunk list (update/chunks.h), for files large enough to be chunked.
  std::optional<ObjectRef> chunks;
  // The file's own bytes as an object named by their digest: unlike the plain path, which the
  // next release rewrites, it never changes under a download.
  std::optional<ObjectRef> plain;
  bool operator==(const IndexEntry&) const = default;
};

struct ReleaseIndex {
  // By the file's digest, in lowercase.
  std::unordered_map<std::string, IndexEntry> files;
  bool operator==(const ReleaseIndex&) const = default;
};

// The most bytes an index may have: a release of a million files fits with room to spare.
inline constexpr uint64_t kIndexBodyLimit = uint64_t{256} << 20;

// The most bytes the index of a release of `files` files may have: each file's entry (its
// objects and a few dozen patches) fits in 8 KiB. A server cannot make a launcher read more than
// the manifest justifies.
uint64_t index_body_limit(size_t files);

// Reads an index with the reading rules of the other records (unknown members skipped, so later
// routes can be added); digests must be 64 hexadecimal characters. Errors as in parse_manifest.
Result<ReleaseIndex> parse_release_index(std::string_view text);

// The compact JSON of an index, files in digest order: the same index gives the same bytes.
std::string release_index_json(const ReleaseIndex& index);

// Where an object lives under the site: "objects/{first two characters}/{sha256}".
std::string object_path(std::string_view sha256);

// 64 hexadecimal characters.
bool is_sha256_text(std::string_view text);

// A digest in the index's spelling: hexadecimal letters in lowercase.
std::string lowercase_digest(std::string_view digest);

}  // namespace vantir
