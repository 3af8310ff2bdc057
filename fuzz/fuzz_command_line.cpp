// Arguments arrive from whoever starts the launcher. The input is split at NUL bytes into
// arguments; whatever they say, a zoom must come out finite and positive, and the refusal of an
// unknown one carries no control character.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const auto parsed = vantir::parse_command_line(args);
  if (parsed) {
    if (!std::isfinite(parsed->scale) || parsed->scale <= 0.0f) std::abort();
    const float bounded = vantir::bound_scale(parsed->scale, 16384);
    if (!std::isfinite(bounded) || bounded <= 0.0f) std::abort();
    if (vantir::scaled_width(bounded) > 16384 || vantir::scaled_height(bounded) < 1) std::abort();
  }
  if (const auto unknown = vantir::first_unknown_argument(args)) {
    // The refusal goes to a terminal: no control character of the argument may reach it.
    const std::string line = vantir::unknown_argument_text(*unknown);
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7F) std::abort();
      if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F &&
          static_cast<unsigned char>(line[i + 1]) >= 0x80) {
        std::abort();
      }
    }
  }
  if (args.size() > 1) {
    const float scale = vantir::parse_scale(args[1]);
    if (!std::isfinite(scale) || scale <= 0.0f) std::abort();
  }
  return 0;
}
