// Game files from several sources: the base, then the manifest's mirrors, each a real loopback
// server. A source that fails is set aside at once; the retry pauses wait for every source.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_folder.h"
#include "support/test_server.h"
#include "run/download.h"

namespace vantir {
namespace {

using namespace std::chrono_literals;
using test::generated_bytes;
using test::rooted;
using test::Route;
using test::TestServer;

std::string route_of(const std::string& path) {
  return rooted({kPlatformName, path});
}

// A base address where nothing listens: a server's port, closed again.
std::string dead_base() {
  auto server = std::make_unique<TestServer>();
  const std::string url = server->url("/");
  server.reset();
  return url;
}

// A host name that never resolves and never asks a name server: a label longer than DNS allows.
std::string unresolvable_base() {
  return "http://" + std::string(70, 'a') + ".invalid:8080/";
}

class Mirrors : public ::testing::Test {
 protected:
  Mirrors() {
    ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.read_timeout = 2s;
    // Every pause says so in a status line: a failover must say none.
    settings.retry_pauses = {300ms, 300ms};
    client_ = UpdateClient(std::move(settings));
  }

  Status download(const std::string& base, const std::vector<FileEntry>& files,
                  const std::vector<std::string>& mirrors) {
    return download_files(
        client_, base, dir_.path(), files, cache_, state_, {},
        [this](const std::string& line) { lines_.push_back(line); }, mirrors);
  }
  size_t count_lines(std::string_view start) const {
    size_t count = 0;
    for (const auto& line : lines_) count += line.starts_with(start) ? 1 : 0;
    return count;
  }
  static size_t requests_for(const TestServer& server, const std::string& path) {
    size_t count = 0;
    for (const auto& request : server.requests()) {
      count += request.target.starts_with(route_of(path) + "?") ? 1 : 0;
    }
    return count;
  }

  UpdateClient client_;
  test::TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  std::vector<std::string> lines_;
};

TEST_F(Mirrors, DeadOrFailingSourcesAreSetAsideAtOnce) {
  const std::string data = generated_bytes(200000);
  const FileEntry a{"a.pck", data.size(), test::sha256_of(data), false};
  const FileEntry b{"data/b.pck", 5, test::sha256_of("bbbbb"), false};
  struct Case {
    const char* name;
    bool base_resolves;
  };
  for (const Case& c : {Case{"refused", true}, Case{"unresolvable", false}}) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    cache_.files.clear();
    std::filesystem::remove_all(dir_.path() / "data");
    std::filesystem::remove(dir_.path() / "a.pck");
    TestServer busy;  // the first mirror: 503 forever
    busy.set(route_of(a.path), {.status = 503});
    busy.set(route_of(b.path), {.status = 503});
    TestServer good;
    good.set(route_of(a.path), {.body = data});
    good.set(route_of(b.path), {.body = "bbbbb"});

    const std::string base = c.base_resolves ? dead_base() : unresolvable_base();
    const Status status = download(base, {a, b}, {busy.url("/"), good.url("/")});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(dir_.read("a.pck"), data);
    EXPECT_EQ(dir_.read("data/b.pck"), "bbbbb");
    // Both files start together on the base; each failed source is asked at most once per
    // file (only by a file already on its way to it), and no retry pause was taken.
    EXPECT_GE(busy.request_count(), 1u);
    EXPECT_LE(busy.request_count(), 2u);
    EXPECT_EQ(good.request_count(), 2u);
    EXPECT_EQ(count_lines("Trying another server\u2026"), 2u + busy.request_count());
    EXPECT_EQ(count_lines("Cannot connect"), 0u);
  }
}

TEST_F(Mirrors, AFileDroppedHalfWayIsCompletedFromTheNextSourceWithARange) {
  const size_t size = 8'000'000;
  const std::string data = generated_bytes(size);
  const FileEntry big{"big.pck", size, test::sha256_of(data), false};
  TestServer base;
  base.set(route_of(big.path), {.body = data, .close_after = size / 2});
  TestServer mirror;
  mirror.set(route_of(big.path), {.body = data});

  ASSERT_TRUE(download(base.url("/"), {big}, {mirror.url("/")}).ok());
  EXPECT_EQ(dir_.read("big.pck"), data);
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].header("Range"), "bytes=" + std::to_string(size / 2) + "-");
  // The file crossed the network once, and the dropped answer's bytes were all kept.
  EXPECT_EQ(base.bytes_sent(route_of(big.path)) + mirror.bytes_sent(route_of(big.path)), size);
  EXPECT_EQ(state_.snapshot().downloaded_bytes, size);
}

TEST_F(Mirrors, OtherBytesFromOneSourceAreFetchedOnceFromAnother) {
  const std::string data = generated_bytes(100000);
  const FileEntry entry{"x.pck", data.size(), test::sha256_of(data), false};
  TestServer liar;
  liar.set(route_of(entry.path), {.body = generated_bytes(100000, 3)});
  TestServer mirror;
  mirror.set(route_of(entry.path), {.body = data});
  ASSERT_TRUE(download(liar.url("/"), {entry}, {mirror.url("/")}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].header("Range"), "");

  // Two that lie: the file fails after one other try, with the texts of a single server.
  TestServer liar2;
  liar2.set(route_of(entry.path), {.body = generated_bytes(100000, 4)});
  cache_.files.clear();
  std::filesystem::remove(dir_.path() / "x.pck");
  const Status status = download(liar.url("/"), {entry}, {liar2.url("/")});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), server_copy_differs_text((dir_.path() / "x.pck").string()));
  EXPECT_EQ(liar2.request_count(), 1u);
}

TEST_F(Mirrors, EverySourceFailingEndsWithTheLastFailureAfterThePauses) {
  const FileEntry entry{"x.pck", 5, test::sha256_of("xxxxx"), false};
  TestServer busy;
  busy.set(route_of(entry.path), {.status = 503});
  TestServer missing;  // 404 for everything
  const Status status = download(dead_base(), {entry}, {busy.url("/"), missing.url("/")});
  ASSERT_FALSE(status.ok());
  // The last source to fail was the one without the file; with every source gone the run ends.
  EXPECT_TRUE(status.error().ends_with(": status code 404")) << status.error();
  EXPECT_TRUE(status.error().starts_with("download failed (" + missing.url("/"))) << status.error();
  EXPECT_EQ(missing.request_count(), 1u);

  // Transient failures everywhere: every source again after each pause, then the last text.
  lines_.clear();
  TestServer busy2;
  busy2.set(route_of(entry.path), {.status = 503});
  const Status again = download(dead_base(), {entry}, {busy2.url("/")});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().ends_with(": status code 503")) << again.error();
  EXPECT_EQ(busy2.request_count(), 3u);  // the first try and one after each of the two pauses
  EXPECT_EQ(count_lines("The update server is busy (status 503); retrying in"), 2u);
}

TEST_F(Mirrors, AMirrorThatRedirectsToAFileIsPassedOver) {
  const FileEntry entry{"x.pck", 5, test::sha256_of("xxxxx"), false};
  TestServer sly;
  sly.set(route_of(entry.path), {.redirect_to = "file:///etc/passwd"});
  TestServer good;
  good.set(route_of(entry.path), {.body = "xxxxx"});
  ASSERT_TRUE(download(sly.url("/"), {entry}, {good.url("/")}).ok());
  EXPECT_EQ(dir_.read("x.pck"), "xxxxx");
}

TEST(UnresolvableNames, AreRetriedLikeARefusedConnectionThenFailWithTheirText) {
  ClientSettings settings;
  settings.retry_pauses = {10ms, 10ms, 10ms};
  UpdateClient client(std::move(settings));
  test::TestFolder dir;
  VerifiedCache cache;
  SharedState state;
  std::vector<std::string> lines;
  const FileEntry entry{"x.pck", 5, test::sha256_of("xxxxx"), false};
  const std::string base = unresolvable_base();
  const Status status = download_files(client, base, dir.path(), {entry}, cache, state, {},
                                       [&](const std::string& line) { lines.push_back(line); });
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().starts_with("download failed (" + file_url(base, entry) + "): Dns Failed: "))
      << status.error();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Cannot connect to the update server; retrying in 1 s\u2026"),
            3);
}

}  // namespace
}  // namespace vantir
