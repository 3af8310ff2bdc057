// Byte counts as the player reads them: sizes in MB or GB, and the download figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// format_size(language, bytes) lives with the languages: a message's size argument is made
// with it.
#include "model/language.h"

namespace vantir {

// "142.0 MB", "1.4 GB": binary units, one decimal, rounded half to even on the exact value.
std::string format_size(uint64_t bytes);

// "50.0 / 200.0 MB   25%": always in MB; `total` must be greater than 0.
std::string format_download_progress(uint64_t downloaded, uint64_t total);
std::string format_download_progress(const Language& language, uint64_t downloaded, uint64_t total);

// "Pre-loading 0.3.0 · 45 %": the next release coming in behind Ready. The percent is rounded
// down, so 100 means every byte; no total yet reads 0.
std::string format_preload_progress(const Language& language, std::string_view version,
                                    uint64_t done, uint64_t total);

}  // namespace vantir
