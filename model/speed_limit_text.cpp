// Reading and writing the speed limit in MB/s.
#include "model/speed_limit_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/unicode.h"
#include "model/language.h"

namespace vantir {
namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;

}  // namespace

Result<uint64_t> parse_megabytes_per_second(std::string_view text, Message* refusal) {
  const auto refuse = [&](Message message) {
    std::string english_text = english(message);
    if (refusal) *refusal = std::move(message);
    return fail(std::move(english_text));
  };
  const std::string_view typed = trim_unicode_whitespace(text);
  if (typed.empty()) return refuse(msg("Type a speed in MB/s, for example 5 or 2.5."));
  // Half the world writes 2,5 for 2.5: one comma is the decimal mark. Thousands separators are
  // not taken, so "1,000" is one MB/s, never a thousand.
  std::string decimal(typed);
  if (decimal.find('.') == std::string::npos &&
      std::count(decimal.begin(), decimal.end(), ',') == 1) {
    decimal[decimal.find(',')] = '.';
  }
  const std::string_view number = decimal;
  double value = 0;
  const char* end = number.data() + number.size();
  // Fixed format: no exponent, no "inf" or "nan"; a leading sign is not a number either.
  const auto [ptr, error] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
  if (error != std::errc() || ptr != end || number.front() == '-') {
    return refuse(msg("\"{typed}\" is not a speed: type MB/s as a number, for example 5 or 2.5.")
                      .text("typed", std::string(typed)));
  }
  const double bytes = std::floor(value * kMegabyte);
  if (!(bytes >= 1)) return refuse(msg("A speed limit must be more than 0 MB/s."));
  if (bytes >= 9.2e18) {
    return refuse(msg("That speed is too large to be a limit; turn the limit off instead."));
  }
  return static_cast<uint64_t>(bytes);
}

std::string format_megabytes_per_second(uint64_t bytes_per_second) {
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer,
                    static_cast<double>(bytes_per_second) / kMegabyte, std::chars_format::fixed, 3);
  std::string text(buffer, written.ptr);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "0") return "0.001";
  return text;
}

}  // namespace vantir
