// launch.cfg is a user-editable file whose words end up on the game's command line: only the
// known driver names may ever pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/game_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto options = vantir::launch_options_from(text);
  if (options.size() % 2 != 0) std::abort();
  for (size_t i = 0; i < options.size(); i += 2) {
    const std::string_view driver = options[i + 1];
    if (options[i] != "--rendering-driver") std::abort();
    if (driver != "metal" && driver != "vulkan" && driver != "d3d12") std::abort();
  }
  return 0;
}
