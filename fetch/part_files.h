// Where a file's bytes wait until their digest is checked, and how they replace the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace vantir {

// Every file and folder a build names, as hashes of their path keys: 8 bytes a name, however
// large the release. Two keys that share a hash only send a part file to its next name.
class BuildNames {
 public:
  explicit BuildNames(std::span<const FileEntry> build);
  bool contains(std::string_view key) const;

 private:
  std::vector<uint64_t> hashes_;  // sorted, without repeats
};

// The usual part file of `target` (whose manifest path is `components`), unless that is the
// target itself, another name of the build (`taken`) or a part file in use (`busy`). `key`
// receives the part file's path key.
std::filesystem::path part_path_avoiding(const std::filesystem::path& target,
                                         std::vector<std::string_view> components,
                                         const BuildNames& taken,
                                         const std::unordered_set<std::string>& busy,
                                         std::string* key = nullptr);

// Moves a checked part file over its target, and its record with it. Errors: "cannot replace
// {target}: {error}".
Status replace_target(const std::filesystem::path& part, const std::filesystem::path& target);

// What a part file holds, kept beside it in "{part}.sha256" ("{sha256} {kind}"), written before
// the part file is made: a release published meanwhile gives the next run another digest, and
// bytes of one version must never be continued as another's. A sidecar rather than the digest
// in the part's name, so the part file keeps the one name every version and tool expects.
enum class PartKind {
  plain,   // the file's first bytes, in order: a range continues it
  patch,   // a patch being decoded, here and there: never continued
  chunks,  // chunks at their places: only the chunk route, checking each, keeps any
};
struct PartRecord {
  std::string sha256;  // lowercase
  PartKind kind = PartKind::plain;
};
std::filesystem::path part_record_path(const std::filesystem::path& part);
// None when the part file has no record (a launcher before records left it) or it cannot be read.
std::optional<PartRecord> read_part_record(const std::filesystem::path& part);
// Errors: "cannot write {record}: {error}".
Status write_part_record(const std::filesystem::path& part, const PartRecord& record);
// Removes a part file and then its record, ignoring errors (neither may exist).
void remove_part(const std::filesystem::path& part);
// Whether the part file's bytes may be continued as the first bytes of the file `sha256`: its
// record says so, or it has none (an older launcher's, checked by the digest all the same).
bool continues_as(const std::optional<PartRecord>& record, std::string_view sha256);

// The target with its extension replaced by "part" (".config" has no extension).
std::filesystem::path part_path_for(const std::filesystem::path& target);

// The failure of a file whose bytes, fetched whole from the server, are not the ones the
// manifest names: the server's copy changed (a release published during the download), and a
// run that gets it reads the manifest again.
std::string server_copy_differs_text(std::string_view target);
bool is_server_copy_differs(std::string_view error);

}  // namespace vantir
