// verified.json may be damaged or edited by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/local_records.h"

// Parses the raw bytes as a verified cache and reads each entry's digest length, so memory errors
// in either step surface while fuzzing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = vantir::parse_verified_cache(text);
  if (cache) {
    for (const auto& [path, entry] : cache->files) (void)entry.sha256.size();
  }
  return 0;
}
