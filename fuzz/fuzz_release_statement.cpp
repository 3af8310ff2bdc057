// A release statement comes from the network: any body must be read or refused, never crash,
// and no body can pass the check for a key it was not signed with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "release/release_signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<vantir::ReleaseKey> keys = {
      vantir::public_release_key(vantir::generate_release_key())};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto statement = vantir::parse_release_statement(body)) {
    (void)vantir::statement_signing_bytes(*statement);
    (void)vantir::statement_json(*statement);
  }
  const auto checked = vantir::check_release(std::string(64, '0'), body, keys, 7, 0);
  // A fresh key no input has seen: a pass would be a forgery.
  if (checked) std::abort();
  return 0;
}
