// The modification time that the verified cache records for a file.
#include "platform/file.h"
#include "release/local_records.h"

namespace vantir {

// One metadata call per file (stat, GetFileAttributesExW); the platform layer converts the
// last-write time to whole seconds since 1970, 0 before then.
uint64_t modified_seconds(const std::filesystem::path& file) {
  const std::optional<platform::FileInfo> info = platform::file_info(file);
  return info ? info->modified : 0;
}

}  // namespace vantir
