// Reads a small body (the manifest, its signature) whole, within a size limit.
#include <algorithm>
#include <string>
#include <vector>

#include "fetch/client.h"

namespace vantir {

namespace {

std::string limit_text(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

Result<std::string> read_body(Response& response, size_t limit, std::string_view what) {
  // Received in blocks and joined once the whole body is in: a string that grows as bytes come
  // holds its old and its new buffer at once at every step, up to twice the limit for a small
  // gzip body that inflates past it. So the memory is the body plus one block.
  constexpr size_t kBlockSize = size_t{1} << 20;
  std::vector<std::string> blocks;
  size_t total = 0;
  for (;;) {
    if (blocks.empty() || blocks.back().size() == kBlockSize) {
      blocks.emplace_back();
      blocks.back().reserve(kBlockSize);
    }
    std::string& block = blocks.back();
    const size_t used = block.size();
    block.resize(used + std::min(kReadBufferSize, kBlockSize - used));
    Result<size_t> got = response.read(std::span<char>(block.data() + used, block.size() - used));
    // A failed read (a time-out, a dropped connection) keeps the client's own text.
    if (!got) return got.failure();
    block.resize(used + *got);
    total += *got;
    if (*got == 0) break;
    // An endless or decompression-bomb body must not take all memory.
    if (total > limit) {
      return fail(std::string(what) + " is larger than the limit of " + limit_text(limit));
    }
  }
  std::string body;
  body.reserve(total);
  for (std::string& block : blocks) {
    body += block;
    std::string().swap(block);
  }
  return body;
}

Result<Manifest> read_manifest_body(Response& response, size_t limit) {
  auto body = read_body(response, limit);
  if (!body) return body.failure();
  return parse_manifest(*body);
}

}  // namespace vantir
