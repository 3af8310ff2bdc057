// Rate and time-left texts, and the rate over a sliding window of samples.
#include "model/transfer_rate.h"

#include <charconv>
#include <cmath>

#include "base/message.h"
#include "model/language.h"

namespace vantir {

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
  return format_rate(english_language(), bytes_per_second);
}

std::string format_rate(const Language& language, double bytes_per_second) {
  const double rate = std::max(0.0, bytes_per_second);
  const auto value = [&](double number, int decimals) {
    return format_decimal(language, number, decimals);
  };
  if (rate >= 1024.0 * 1024.0) {
    return render(language, msg("{value} MB/s").text("value", value(rate / (1024.0 * 1024.0), 1)));
  }
  if (rate >= 1024.0) {
    return render(language, msg("{value} KB/s").text("value", value(std::floor(rate / 1024.0), 0)));
  }
  return render(language, msg("{value} B/s").text("value", value(std::floor(rate), 0)));
}

std::string format_time_left(double seconds) {
  return format_time_left(english_language(), seconds);
}

std::string format_time_left(const Language& language, double seconds) {
  if (std::isnan(seconds) || seconds < 10.0) return tr(language, "a few seconds left");
  if (seconds < 60.0) return tr(language, "less than a minute left");
  // Days away says no more than that: the rate will have changed long before.
  if (seconds >= 100.0 * 3600.0) return tr(language, "more than 4 days left");
  const double minutes = std::round(seconds / 60.0);
  const auto count = [](double number) { return static_cast<uint64_t>(number); };
  if (minutes < 90.0)
    return render(language, msg("{minutes} min left").count("minutes", count(minutes)));
  // Past an hour and a half, to the nearest five minutes; past ten hours, to the hour.
  if (minutes >= 10.0 * 60.0) {
    return render(language,
                  msg("{hours} h left").count("hours", count(std::round(minutes / 60.0))));
  }
  const double rounded = std::round(minutes / 5.0) * 5.0;
  const double hours = std::floor(rounded / 60.0);
  const double rest = rounded - hours * 60.0;
  if (rest == 0.0) return render(language, msg("{hours} h left").count("hours", count(hours)));
  return render(language, msg("{hours} h {minutes} min left")
                              .count("hours", count(hours))
                              .count("minutes", count(rest)));
}

std::string format_rate_and_time_left(std::optional<double> bytes_per_second,
                                      uint64_t remaining_bytes) {
  return format_rate_and_time_left(english_language(), bytes_per_second, remaining_bytes);
}

std::string format_rate_and_time_left(const Language& language,
                                      std::optional<double> bytes_per_second,
                                      uint64_t remaining_bytes) {
  if (!bytes_per_second) return {};
  // Less than a byte a second over five seconds is nothing at all.
  if (*bytes_per_second < 1.0) return tr(language, "Waiting for the server\u2026");
  std::string text = format_rate(language, *bytes_per_second);
  text += " \u00b7 ";
  text += format_time_left(language, static_cast<double>(remaining_bytes) / *bytes_per_second);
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
