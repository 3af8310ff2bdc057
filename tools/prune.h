// The site's record of its releases, and pruning the objects that no recent release needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantir::tools {

// One published release of one platform: what it needs of objects/ is its index and the
// objects the index names.
struct PublishedRelease {
  std::string version;
  std::string platform;
  std::string index;  // the release index's digest; empty when published without objects
  bool operator==(const PublishedRelease&) const = default;
};

// SITE/releases.json, oldest first; empty when missing. A damaged record is an error: pruning by
// a record it cannot read could remove what a release needs.
Result<std::vector<PublishedRelease>> load_release_record(const std::filesystem::path& site);
// Adds `release` at the end and replaces the record whole.
Status record_release(const std::filesystem::path& site, const PublishedRelease& release);

struct PruneSummary {
  size_t kept = 0;     // objects that a kept release needs
  size_t removed = 0;  // objects removed
  uint64_t removed_bytes = 0;
};

// Removes every object under SITE/objects that none of the last `keep` releases of each platform
// needs, nor the current manifest, nor the release before it (a launcher may be downloading it).
// `keep` must be at least 1.
Result<PruneSummary> prune_site(const std::filesystem::path& site, size_t keep);

}  // namespace vantir::tools
