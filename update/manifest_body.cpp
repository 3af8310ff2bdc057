// Reads a small body (the manifest, its signature) whole, within a size limit.
#include <string>

#include "update/client.h"

namespace vantir {

namespace {

std::string limit_text(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

Result<std::string> read_body(Response& response, size_t limit, std::string_view what) {
  std::string body;
  for (;;) {
    const size_t used = body.size();
    body.resize(used + kReadBufferSize);
    Result<size_t> got = response.read(std::span<char>(body.data() + used, kReadBufferSize));
    // A failed read (a time-out, a dropped connection) keeps the client's own text.
    if (!got) return got.failure();
    body.resize(used + *got);
    if (*got == 0) break;
    // An endless or decompression-bomb body must not take all memory.
    if (body.size() > limit) {
      return fail(std::string(what) + " is larger than the limit of " + limit_text(limit));
    }
  }
  return body;
}

Result<Manifest> read_manifest_body(Response& response, size_t limit) {
  auto body = read_body(response, limit);
  if (!body) return body.failure();
  return parse_manifest(*body);
}

}  // namespace vantir
