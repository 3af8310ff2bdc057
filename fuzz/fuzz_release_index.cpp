// The release index comes from the site; a manifest names it by digest, but its reader must
// hold against any bytes all the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/release_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = vantir::parse_release_index(text);
  if (index) {
    // What is read must write back and read again to the same index.
    const auto again = vantir::parse_release_index(vantir::release_index_json(*index));
    if (!again || !(*again == *index)) __builtin_trap();
  }
  return 0;
}
