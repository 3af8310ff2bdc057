// The download rate over the last few seconds and the time left, as the window and
// `vantirctl update` show them beside the download figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantir {

struct Language;

// Samples of the bytes downloaded so far, kept for about the last five seconds.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{5};
  // Less than this much history says nothing yet.
  static constexpr std::chrono::seconds kFirstEstimate{2};

  // The count at `now`. A count lower than the last one (a new run) starts the history afresh.
  void add(Clock::time_point now, uint64_t downloaded);
  // Forgets every sample: after a pause the rate before it says nothing about the rate after.
  void clear() { samples_.clear(); }
  // Bytes a second over the window ending at the last sample; none while there is too little
  // history.
  std::optional<double> bytes_per_second() const;

 private:
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

// "12.4 MB/s", "850 KB/s", "300 B/s": binary units, as the sizes are.
std::string format_rate(double bytes_per_second);
std::string format_rate(const Language& language, double bytes_per_second);

// The time left as people say it: "a few seconds left", "less than a minute left",
// "2 min left", "1 h 35 min left", "14 h left".
std::string format_time_left(double seconds);
std::string format_time_left(const Language& language, double seconds);

// "12.4 MB/s · 2 min left"; "Waiting for the server…" when nothing came over the whole window;
// "" while the rate is unknown.
std::string format_rate_and_time_left(std::optional<double> bytes_per_second,
                                      uint64_t remaining_bytes);
std::string format_rate_and_time_left(const Language& language,
                                      std::optional<double> bytes_per_second,
                                      uint64_t remaining_bytes);

// A speed limit as written on a command line: bytes a second, with K, M or G (powers of 1024)
// and a fraction allowed ("5M", "1.5M", "800K", "100000"). Zero, a negative or unreadable text
// and a value past 2^63 are errors with a clear text.
Result<uint64_t> parse_rate(std::string_view text);

}  // namespace vantir
