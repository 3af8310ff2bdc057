// The speed limit typed in MB/s: what is taken, what is refused with which advice, and how a
// stored limit is shown again.
#include "model/speed_limit_text.h"

#include <gtest/gtest.h>

namespace vantir {
namespace {

TEST(SpeedLimitText, TakesDecimalMegabytesASecond) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"5", 5u << 20},
      {" 2.5 ", 2621440},
      {"0.5", 1u << 19},
      // A comma is the decimal mark where people write one.
      {"2,5", 2621440},
      {" 0,5 ", 1u << 19},
      {"1,000", 1u << 20},  // no thousands separators: one MB/s
      {"100000", uint64_t{100000} << 20},  // past any real line: held to nothing in practice
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_megabytes_per_second(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, bytes);
  }
}

TEST(SpeedLimitText, RefusesWithAdvice) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Type a speed in MB/s, for example 5 or 2.5."},
      {"0", "A speed limit must be more than 0 MB/s."},
      {"0.0000001", "A speed limit must be more than 0 MB/s."},
      {"-3", "\"-3\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"5 MB", "\"5 MB\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"1e3", "\"1e3\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"0,0", "A speed limit must be more than 0 MB/s."},
      {"abc", "\"abc\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"2,5,0", "\"2,5,0\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"2.5,1", "\"2.5,1\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {",", "\",\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"99999999999999999999",
       "That speed is too large to be a limit; turn the limit off instead."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_megabytes_per_second(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(SpeedLimitText, ShowsAStoredLimitAsTyped) {
  EXPECT_EQ(format_megabytes_per_second(5u << 20), "5");
  EXPECT_EQ(format_megabytes_per_second(2621440), "2.5");
  // Set elsewhere in bytes (vantirctl --max-rate 800K): the nearest thousandth.
  EXPECT_EQ(format_megabytes_per_second(800 * 1024), "0.781");
  EXPECT_EQ(format_megabytes_per_second(1), "0.001");
}

}  // namespace
}  // namespace vantir
