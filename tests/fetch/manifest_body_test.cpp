// Reading the manifest body from a live response: whole, within its size limit, with read
// failures reported in the client's own words.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_server.h"
#include "fetch/client.h"

namespace vantir {
namespace {

using namespace std::chrono_literals;
using test::Route;

// The platform key is spliced in from kPlatformName, so the tests find their entry on whichever
// platform they are built for.
const std::string kManifest =
    R"({"version":"1.4.0","news":["Patch 1.4"],"platforms":{")" + std::string(kPlatformName) +
    R"(":{"launch":"Vantir.exe","files":[{"path":"a","size":3,"sha256":"ab"}]}}})";

class ManifestBodyTest : public ::testing::Test {
 protected:
  ManifestBodyTest() {
    ClientSettings settings;
    settings.read_timeout = 5s;
    client = UpdateClient(settings);
  }

  // A failed request and a failed body read come back through the same Result, so a test checks
  // error() without knowing which step failed. Each call sends a new request.
  Result<Manifest> read(const std::string& path, size_t limit = kManifestBodyLimit) {
    Result<Response> response = client.get(server.url(path));
    if (!response) return response.failure();
    return read_manifest_body(*response, limit);
  }

  // Declared before the client, so the client is destroyed first, while the server is still there.
  test::TestServer server;
  UpdateClient client;
};

TEST_F(ManifestBodyTest, ReadsAManifestPlainOrGzipped) {
  server.set("/plain", {.body = kManifest});
  server.set("/gzip", {.body = kManifest, .gzip = Route::Gzip::valid});
  for (const char* path : {"/plain", "/gzip"}) {
    Result<Manifest> manifest = read(path);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.4.0");
    EXPECT_EQ(manifest->news, std::vector<std::string>{"Patch 1.4"});
    // Asserted, because at() below would throw on a missing key.
    ASSERT_EQ(manifest->platforms.count(std::string(kPlatformName)), 1u);
    EXPECT_EQ(manifest->platforms.at(std::string(kPlatformName)).files.size(), 1u);
  }
}

TEST_F(ManifestBodyTest, ReaderErrorsCarryThePrefixButReadFailuresDoNot) {
  server.set("/trailing", {.body = kManifest + " x"});
  EXPECT_TRUE(read("/trailing").error().starts_with("Failed to read JSON: trailing characters"))
      << read("/trailing").error();

  server.set("/stall", {.body = kManifest, .stall_after = 10});
  ClientSettings impatient;
  impatient.read_timeout = 300ms;
  // Replaces the fixture's client so the stall ends after 300 ms instead of 5 seconds. The cut
  // response below is read with this client too.
  client = UpdateClient(impatient);
  EXPECT_EQ(read("/stall").error(), "Network Error: timed out reading response");
  server.set("/cut", {.body = kManifest, .close_after = 10});
  EXPECT_TRUE(read("/cut").error().starts_with("Network Error: ")) << read("/cut").error();
}

TEST_F(ManifestBodyTest, StopsAtTheSizeLimitOfTheDecodedBody) {
  const size_t limit = 1 << 20;
  // Exactly the limit is still read (and judged by the reader).
  std::string padded = kManifest;
  // JSON allows spaces after the value, so the body grows to exactly 1,048,576 bytes and still
  // parses.
  padded.resize(limit, ' ');
  server.set("/at-limit", {.body = padded});
  ASSERT_TRUE(read("/at-limit", limit)) << read("/at-limit", limit).error();

  const std::string expected = "the update information is larger than the limit of 1 MiB";
  // An endless body, and a small gzip body that inflates far past the limit.
  server.set("/endless", {.generated_size = uint64_t{1} << 40});
  // The route offers 2^40 bytes, so the read can only finish soon by stopping at the limit.
  EXPECT_EQ(read("/endless", limit).error(), expected);
  server.set("/bomb", {.body = std::string(16 << 20, ' '), .gzip = Route::Gzip::valid});
  EXPECT_EQ(read("/bomb", limit).error(), expected);
  // The same body is now one byte too large. A limit that is no whole number of MiB is given in
  // bytes.
  EXPECT_EQ(read("/at-limit", limit - 1).error(),
            "the update information is larger than the limit of 1048575 bytes");
}

}  // namespace
}  // namespace vantir
