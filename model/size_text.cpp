// Size and progress texts. std::to_chars rounds from the exact binary value, ties to even.
#include "model/size_text.h"

#include <algorithm>
#include <cmath>

#include "base/message.h"
#include "model/language.h"

namespace vantir {
namespace {

constexpr double kBytesPerMb = 1048576.0;

}  // namespace

std::string format_size(uint64_t bytes) {
  return format_size(english_language(), bytes);
}

std::string format_download_progress(uint64_t downloaded, uint64_t total) {
  return format_download_progress(english_language(), downloaded, total);
}

std::string format_download_progress(const Language& language, uint64_t downloaded,
                                     uint64_t total) {
  const double done = static_cast<double>(downloaded) / kBytesPerMb;
  const double all = static_cast<double>(total) / kBytesPerMb;
  const double percent = 100.0 * static_cast<double>(downloaded) / static_cast<double>(total);
  return render(language, msg("{done} / {all} MB   {percent}%")
                              .text("done", format_decimal(language, done, 1))
                              .text("all", format_decimal(language, all, 1))
                              .text("percent", format_decimal(language, percent, 0)));
}

std::string format_preload_progress(const Language& language, std::string_view version,
                                    uint64_t done, uint64_t total) {
  const double percent =
      total == 0 ? 0.0
                 : std::floor(100.0 * static_cast<double>(std::min(done, total)) /
                              static_cast<double>(total));
  return render(language, msg("Pre-loading {version} \u00b7 {percent} %")
                              .text("version", std::string(version))
                              .text("percent", format_decimal(language, percent, 0)));
}

}  // namespace vantir
