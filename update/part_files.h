// Where a file's bytes wait until their digest is checked, and how they replace the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "update/manifest.h"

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

// Moves a checked part file over its target. Errors: "cannot replace {target}: {error}".
Status replace_target(const std::filesystem::path& part, const std::filesystem::path& target);

}  // namespace vantir
