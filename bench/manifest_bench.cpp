// Reading a large manifest against a bare RapidJSON SAX pass (a handler that does nothing) over
// the same bytes with the same flags: what the token tree and the record walk add.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "release/manifest.h"

namespace {

// Thread CPU time (user and system, page faults included): the machine is shared, and wall
// time there measures the neighbours as much as the code.
struct Clock {
  using time_point = std::chrono::nanoseconds;
  // Counts CPU time of the calling thread alone, so both readings of an interval must come from
  // the same thread and work done by other threads is not counted.
  static time_point now() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
};

// Builds the same text on each run, since the seed is fixed and the unsigned arithmetic wraps
// modulo 2^64. Values come from the top bits of the seed because the low bits of such a generator
// repeat after short cycles.
std::string generate_manifest(int entries) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string body = R"({"version":"2.4.1","news":["Patch 2.4.1","Fixes"],"platforms":{")";
  body += vantir::kPlatformName;
  body += R"(":{"launch":"bin/vantir","files":[)";
  uint64_t seed = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    char path[64];
    // The index is part of the name, so paths stay distinct though folders repeat: 98 gives
    // data/zone_01/chunk_000098.pck.
    std::snprintf(path, sizeof path, "data/zone_%02d/chunk_%06d.pck", i % 97, i);
    body += R"({"path":")";
    body += path;
    body += R"(","size":)";
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // Shifting by 34 leaves 30 bits, so sizes stay below 1,073,741,824.
    body += std::to_string(seed >> 34);
    body += R"(,"sha256":")";
    for (int k = 0; k < 64; ++k) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      // The top four bits give 0 to 15, exactly the range of kHex.
      body += kHex[seed >> 60];
    }
    body += '"';
    // Entries 0, 50, 100 and so on carry the optional key, 2,000 of 100,000.
    if (i % 50 == 0) body += R"(,"exec":true)";
    body += '}';
  }
  // The four braces close the launcher, the platform, the platform map and the root, in that
  // order.
  body += R"(],"launcher":{"version":"0.1.7","url":"VantirLauncher","sha256":"00"}}}})";
  return body;
}

// Reads the body in place. A parse error is reported on stderr, yet the time is still returned.
double bare_pass_ms(const std::string& body) {
  const auto start = Clock::now();
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  const auto result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(stream,
                                                                                           handler);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (result.IsError()) std::fprintf(stderr, "bare pass failed\n");
  return ms;
}

// The time covers building the result but not freeing it, as the manifest lives until the return.
// The checks come after the clock is read, so they cost nothing in the figure.
double parse_ms(const std::string& body, size_t expected_files) {
  const auto start = Clock::now();
  const auto manifest = vantir::parse_manifest(body);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!manifest.ok() ||
      manifest->platforms.at(std::string(vantir::kPlatformName)).files.size() != expected_files) {
    std::fprintf(stderr, "parse_manifest failed: %s\n",
                 manifest.ok() ? "wrong file count" : manifest.error().c_str());
  }
  return ms;
}

// A running total for this thread; callers subtract two readings.
long minor_faults() {
  rusage usage;
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Takes a copy because sorting reorders it. The list must not be empty; 15 values give the one at
// index 7, an even count the mean of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  constexpr int kEntries = 100000;
  constexpr int kWarmRuns = 15;
  const std::string body = generate_manifest(kEntries);
  std::printf("manifest: %d entries, %.1f MB\n", kEntries, body.size() / 1e6);

  // The first run of each sees cold caches and a fresh heap.
  const long faults_before = minor_faults();
  const double cold_bare = bare_pass_ms(body);
  const long faults_bare = minor_faults();
  const double cold_parse = parse_ms(body, kEntries);
  const long faults_parse = minor_faults();
  std::vector<double> bare, parse;
  // Taking turns spreads slow changes in machine speed over both medians.
  for (int i = 0; i < kWarmRuns; ++i) {
    bare.push_back(bare_pass_ms(body));
    parse.push_back(parse_ms(body, kEntries));
  }
  const double warm_bare = median(bare);
  const double warm_parse = median(parse);
  std::printf("thread CPU time, same flags (iterative, UTF-8 validation) for both\n");
  std::printf("bare SAX pass:  median %7.2f ms of %d warm runs, cold %7.2f ms\n", warm_bare,
              kWarmRuns, cold_bare);
  std::printf("parse_manifest: median %7.2f ms of %d warm runs, cold %7.2f ms\n", warm_parse,
              kWarmRuns, cold_parse);
  std::printf("page faults of the cold runs: bare %ld, parse_manifest %ld\n",
              faults_bare - faults_before, faults_parse - faults_bare);
  // Parse time over bare time: 30 ms against 20 ms prints 1.50x. The target is only printed and
  // does not affect the exit status.
  std::printf("ratio: %.2fx warm (target <= 2x), %.2fx cold\n", warm_parse / warm_bare,
              cold_parse / cold_bare);
  return 0;
}
