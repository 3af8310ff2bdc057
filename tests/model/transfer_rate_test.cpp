#include "model/transfer_rate.h"

#include <gtest/gtest.h>

namespace vantir {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMB = 1048576;

TEST(TransferRate, RateAndTimeLeftAsPeopleSayThem) {
  struct Case {
    const char* name;
    std::optional<double> rate;
    uint64_t remaining;
    const char* text;
  };
  const Case cases[] = {
      {"no data yet", std::nullopt, 100 * kMB, ""},
      {"steady", 12.4 * kMB, 1488 * kMB, "12.4 MB/s \u00b7 2 min left"},
      {"stalled", 0.0, 100 * kMB, "Waiting for the server\u2026"},
      {"almost done", 5.0 * kMB, 3 * kMB, "5.0 MB/s \u00b7 a few seconds left"},
      {"under a minute", 1.0 * kMB, 45 * kMB, "1.0 MB/s \u00b7 less than a minute left"},
      {"slow", 850 * 1024.0, 10 * kMB, "850 KB/s \u00b7 less than a minute left"},
      {"hours", 1.0 * kMB, 8100 * kMB, "1.0 MB/s \u00b7 2 h 15 min left"},
      {"whole hours", 1.0 * kMB, 7190 * kMB, "1.0 MB/s \u00b7 2 h left"},
      {"many hours", 100 * 1024.0, 5000 * kMB, "100 KB/s \u00b7 14 h left"},
      {"days", 300.0, 5000 * kMB, "300 B/s \u00b7 more than 4 days left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rate_and_time_left(c.rate, c.remaining), c.text) << c.name;
  }
  EXPECT_EQ(format_time_left(89 * 60), "89 min left");
  EXPECT_EQ(format_time_left(90 * 60), "1 h 30 min left");
  EXPECT_EQ(format_time_left(119.6 * 60), "2 h left");
}

TEST(TransferRate, TheMeterSaysNothingUntilTwoSecondsAndForgetsPastFive) {
  const RateMeter::Clock::time_point start{};
  RateMeter meter;
  meter.add(start, 0);
  meter.add(start + 1s, 1 * kMB);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
  meter.add(start + 2s, 2 * kMB);
  EXPECT_EQ(meter.bytes_per_second(), 1.0 * kMB);
  // Ten seconds at 1 MB/s, then five at 3 MB/s: only the last five count.
  for (int s = 3; s <= 10; ++s) meter.add(start + std::chrono::seconds(s), s * kMB);
  for (int s = 11; s <= 15; ++s)
    meter.add(start + std::chrono::seconds(s), (10 + 3 * (s - 10)) * kMB);
  EXPECT_EQ(meter.bytes_per_second(), 3.0 * kMB);
  // A count that goes back (a new run) starts afresh.
  meter.add(start + 16s, 0);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
  meter.add(start + 19s, 3 * kMB);
  EXPECT_EQ(meter.bytes_per_second(), 1.0 * kMB);
  meter.clear();
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
}

TEST(TransferRate, SpeedLimitsAsWrittenOnACommandLine) {
  struct Case {
    const char* text;
    std::optional<uint64_t> rate;
  };
  const Case cases[] = {
      {"5M", 5 * kMB},       {"5m", 5 * kMB},
      {"1.5M", 3 * kMB / 2}, {"800K", 800 * 1024},
      {"1G", 1024 * kMB},    {"100000", 100000},
      {"0", std::nullopt},   {"0K", std::nullopt},
      {"-5M", std::nullopt}, {"", std::nullopt},
      {"M", std::nullopt},   {"5 M", std::nullopt},
      {"5MB", std::nullopt}, {"abc", std::nullopt},
      {"1e9", std::nullopt}, {"99999999999G", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto rate = parse_rate(c.text);
    EXPECT_EQ(rate.ok() ? std::optional<uint64_t>(*rate) : std::nullopt, c.rate) << c.text;
  }
  EXPECT_EQ(parse_rate("0").error(), "a speed limit must be at least 1 byte a second");
  EXPECT_EQ(parse_rate("5MB").error(),
            "\"5MB\" is not a speed: give bytes a second, with K, M or G, for example 5M");
}

}  // namespace
}  // namespace vantir
