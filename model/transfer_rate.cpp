// Rate and time-left texts, and the rate over a sliding window of samples.
#include "model/transfer_rate.h"

#include <charconv>
#include <cmath>

namespace vantir {
namespace {

// The number with `decimals` decimals, then `unit`. Built in one buffer: g++ 12 for Windows
// warns (-Wrestrict) on a std::string + std::string of this shape.
std::string fixed(double value, int decimals, std::string_view unit = {}) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text(buffer, result.ptr);
  text.append(unit);
  return text;
}

}  // namespace

void RateMeter::add(Clock::time_point now, uint64_t downloaded) {
  if (!samples_.empty() && downloaded < samples_.back().second) samples_.clear();
  samples_.emplace_back(now, downloaded);
  // One sample at or before the window's start stays, so the window is always covered.
  while (samples_.size() > 2 && samples_[1].first <= now - kWindow) samples_.pop_front();
}

std::optional<double> RateMeter::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [first_time, first_count] = samples_.front();
  const auto& [last_time, last_count] = samples_.back();
  const std::chrono::duration<double> span = last_time - first_time;
  if (span < kFirstEstimate) return std::nullopt;
  return static_cast<double>(last_count - first_count) / span.count();
}

std::string format_rate(double bytes_per_second) {
  const double rate = std::max(0.0, bytes_per_second);
  if (rate >= 1024.0 * 1024.0) return fixed(rate / (1024.0 * 1024.0), 1, " MB/s");
  if (rate >= 1024.0) return fixed(std::floor(rate / 1024.0), 0, " KB/s");
  return fixed(std::floor(rate), 0, " B/s");
}

std::string format_time_left(double seconds) {
  if (std::isnan(seconds) || seconds < 10.0) return "a few seconds left";
  if (seconds < 60.0) return "less than a minute left";
  // Days away says no more than that: the rate will have changed long before.
  if (seconds >= 100.0 * 3600.0) return "more than 4 days left";
  const double minutes = std::round(seconds / 60.0);
  if (minutes < 90.0) return fixed(minutes, 0, " min left");
  // Past an hour and a half, to the nearest five minutes; past ten hours, to the hour.
  if (minutes >= 10.0 * 60.0) return fixed(std::round(minutes / 60.0), 0, " h left");
  const double rounded = std::round(minutes / 5.0) * 5.0;
  const double hours = std::floor(rounded / 60.0);
  const double rest = rounded - hours * 60.0;
  if (rest == 0.0) return fixed(hours, 0, " h left");
  std::string text = fixed(hours, 0, " h ");
  text += fixed(rest, 0, " min left");
  return text;
}

std::string format_rate_and_time_left(std::optional<double> bytes_per_second,
                                      uint64_t remaining_bytes) {
  if (!bytes_per_second) return {};
  // Less than a byte a second over five seconds is nothing at all.
  if (*bytes_per_second < 1.0) return "Waiting for the server\u2026";
  std::string text = format_rate(*bytes_per_second);
  text += " \u00b7 ";
  text += format_time_left(static_cast<double>(remaining_bytes) / *bytes_per_second);
  return text;
}

Result<uint64_t> parse_rate(std::string_view text) {
  const auto refuse = [&] {
    std::string message = "\"";
    message += text;
    message += "\" is not a speed: give bytes a second, with K, M or G, for example 5M";
    return fail(message);
  };
  double multiplier = 1;
  std::string_view number = text;
  if (!number.empty()) {
    switch (number.back()) {
      case 'k':
      case 'K':
        multiplier = 1024.0;
        break;
      case 'm':
      case 'M':
        multiplier = 1024.0 * 1024.0;
        break;
      case 'g':
      case 'G':
        multiplier = 1024.0 * 1024.0 * 1024.0;
        break;
      default:
        break;
    }
    if (multiplier != 1) number.remove_suffix(1);
  }
  if (number.empty() || number.front() == '-' || number.front() == '+') return refuse();
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                            std::chars_format::fixed);
  if (error != std::errc() || end != number.data() + number.size()) return refuse();
  const double bytes = std::floor(value * multiplier);
  if (!(bytes >= 1)) return fail("a speed limit must be at least 1 byte a second");
  if (bytes >= 9.2e18) return refuse();
  return static_cast<uint64_t>(bytes);
}

}  // namespace vantir
