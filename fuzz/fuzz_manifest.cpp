// The update manifest comes from the network: any body must parse or fail, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = vantir::parse_manifest(body);
  if (!manifest) return 0;
  auto build = vantir::select_platform_build(*manifest);
  if (build) {
    (void)vantir::install_size(*build);
    (void)vantir::launcher_update_due(*build);
  }
  return 0;
}
