// install.json may be damaged or edited by hand.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/local_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vantir::parse_install_config(text);
  if (config) (void)config->game_dir.string();
  return 0;
}
