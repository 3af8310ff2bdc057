// Size and progress texts. std::to_chars rounds from the exact binary value, ties to even.
#include "model/size_text.h"

#include <charconv>
#include <cmath>

namespace vantir {
namespace {

constexpr double kBytesPerMb = 1048576.0;

std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_size(uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / kBytesPerMb;
  if (mb >= 1024.0) return fixed(mb / 1024.0, 1) + " GB";
  return fixed(mb, 1) + " MB";
}

std::string format_download_progress(uint64_t downloaded, uint64_t total) {
  const double done = static_cast<double>(downloaded) / kBytesPerMb;
  const double all = static_cast<double>(total) / kBytesPerMb;
  const double percent = 100.0 * static_cast<double>(downloaded) / static_cast<double>(total);
  return fixed(done, 1) + " / " + fixed(all, 1) + " MB   " + fixed(percent, 0) + "%";
}

}  // namespace vantir
