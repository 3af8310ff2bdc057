// A chunk list comes from the site; the index names it by digest, but its reader and the check
// against the file must hold against any bytes all the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "release/chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = vantir::parse_chunk_list(text);
  if (list) {
    // What is read must write back and read again to the same list.
    const auto again = vantir::parse_chunk_list(vantir::chunk_list_json(*list));
    if (!again || !(*again == *list)) __builtin_trap();
    // A list the check accepts covers the file exactly, chunk after chunk, gives each digest
    // one size (a fetched chunk is copied to every place with its digest) and cuts nothing
    // shorter than the chunker but the end.
    if (vantir::check_chunk_list(*list, list->size)) {
      uint64_t at = 0;
      std::unordered_map<std::string, uint64_t> sizes;
      for (const auto& chunk : list->chunks) {
        if (chunk.offset != at || chunk.size == 0) __builtin_trap();
        if (sizes.try_emplace(chunk.sha256, chunk.size).first->second != chunk.size) {
          __builtin_trap();
        }
        if (chunk.size < vantir::kChunkSizes.min && at + chunk.size != list->size) {
          __builtin_trap();
        }
        at += chunk.size;
      }
      if (at != list->size) __builtin_trap();
    }
  }
  return 0;
}
