#include "run/download.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/file.h"
#include "support/test_folder.h"
#include "support/test_server.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::Route;
using test::sha256_of;
using test::TestFolder;
using test::TestServer;

// A path as the texts show it.
std::string shown(const fs::path& path) {
  return path_to_utf8(path);
}

// A case's name as a file name without spaces.
std::string file_name(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string generated(size_t size, size_t offset = 0) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = test::generated_byte(i + offset);
  return data;
}

using namespace std::chrono_literals;

// The launcher's retry schedule, only much shorter.
ClientSettings quick_retries() {
  ClientSettings settings;
  settings.connect_timeout = 5s;
  settings.read_timeout = 5s;
  settings.retry_pauses = {10ms, 10ms, 10ms, 10ms, 10ms};
  return settings;
}

class Download : public ::testing::Test {
 protected:
  // Serves `data` for the manifest path `path` and returns its entry.
  FileEntry serve(const std::string& path, const std::string& data, Route route = {}) {
    route.body = data;
    server_.set("/" + std::string(kPlatformName) + "/" + path, std::move(route));
    return FileEntry{path, data.size(), sha256_of(data), false};
  }
  Status download(const std::vector<FileEntry>& files, std::span<const FileEntry> build = {}) {
    return download_files(client_, server_.url("/"), dir_.path(), files, cache_, state_, build,
                          [this](const std::string& line) { lines_.push_back(line); });
  }
  std::string route_of(const FileEntry& entry) {
    return "/" + std::string(kPlatformName) + "/" + entry.path;
  }
  // The requests the server saw for an entry.
  std::vector<test::RecordedRequest> requests_for(const FileEntry& entry) {
    std::vector<test::RecordedRequest> found;
    for (auto& request : server_.requests()) {
      if (request.target.starts_with(route_of(entry) + "?")) found.push_back(request);
    }
    return found;
  }
  std::string url_of(const FileEntry& entry) { return file_url(server_.url("/"), entry); }
  bool exists(const std::string& relative) { return fs::exists(dir_.path() / relative); }

  TestServer server_;
  UpdateClient client_{quick_retries()};
  TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  std::vector<std::string> lines_;
};

TEST_F(Download, FetchesEachFileIntoPlaceAndRecordsIt) {
  const auto a = serve("data/a.pck", generated(200000));
  auto b = serve("b.bin", "bee");
  b.exec = true;
  b.size = 7;  // A wrong size is no error: only the digest decides.
  dir_.write("b.bin", "old copy");

  ASSERT_TRUE(download({a, b}).ok());
  EXPECT_EQ(dir_.read("data/a.pck"), generated(200000));
  EXPECT_EQ(dir_.read("b.bin"), "bee");
  EXPECT_FALSE(exists("data/a.part") || exists("b.part"));

  const LauncherState s = state_.snapshot();
  EXPECT_EQ(s.phase, Phase::Downloading);
  // The status names the file that was in flight last.
  EXPECT_TRUE(s.status == "Downloading b.bin\u2026" || s.status == "Downloading data/a.pck\u2026")
      << s.status;
  EXPECT_EQ(s.total_bytes, 200007u);
  EXPECT_EQ(s.downloaded_bytes, 200003u);
  // The manifest's size and digest are recorded, with the file's time.
  const auto info = platform::file_info(dir_.path() / "b.bin");
  EXPECT_EQ(cache_.files.at("b.bin"), (VerifiedEntry{7, info->modified, b.sha256}));
  EXPECT_EQ(cache_.files.at("data/a.pck").size, 200000u);
#ifndef _WIN32
  EXPECT_NE(info->mode & 0100, 0u);
#endif
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"Downloading data/a.pck\u2026", "Downloading b.bin\u2026"}));
}

TEST_F(Download, EmptyListMakesNoRequest) {
  state_.write([](LauncherState& s) {
    s.status = "Checking files\u2026 3/3";
    s.downloaded_bytes = 5;
    s.total_bytes = 9;
  });
  ASSERT_TRUE(download({}).ok());
  LauncherState expected;
  expected.status = "Checking files\u2026 3/3";
  EXPECT_EQ(state_.snapshot(), expected);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Download, MissingFileFailsWithTheUrlAndCreatesNoPartFile) {
  const auto ok = serve("ok.pck", "ok");
  // Answered late, so the file before it is surely done by then.
  auto missing = serve("missing.pck", "gone", {.status = 404, .delay = 500ms});
  const auto later = serve("later.pck", "later");

  const Status status = download({ok, missing, later});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("download failed (" + url_of(missing) + "): "))
      << status.error();
  EXPECT_NE(status.error().find("404"), std::string::npos) << status.error();
  EXPECT_NE(url_of(missing).find("?h="), std::string::npos);
  EXPECT_FALSE(exists("missing.part"));
  // A 404 is not retried; what was done stays done.
  EXPECT_EQ(requests_for(missing).size(), 1u);
  EXPECT_TRUE(exists("ok.pck"));
  EXPECT_EQ(cache_.files.count("missing.pck"), 0u);
}

TEST_F(Download, DamagedBodyLeavesTheOldTargetAndNoPartFile) {
  auto entry = serve("data/x.pck", "tampered");
  entry.sha256 = sha256_of("expected");
  dir_.write("data/x.pck", "previous");

  const Status status = download({entry});
  ASSERT_FALSE(status.ok());
  // The server's bytes are not the file the manifest names: nothing blames the player's disk.
  EXPECT_EQ(status.error(), server_copy_differs_text(shown(dir_.path() / "data" / "x.pck")));
  EXPECT_EQ(dir_.read("data/x.pck"), "previous");
  EXPECT_FALSE(exists("data/x.part"));
  EXPECT_EQ(cache_.files.count("data/x.pck"), 0u);
}

TEST_F(Download, DroppedConnectionsAreContinuedWithRanges) {
  // Every answer breaks off after 1 MB; each retry asks only for what is missing.
  const uint64_t size = 20'000'000;
  const FileEntry big = serve("big.bin", generated(size), {.close_after = 1'000'000});
  dir_.write("big.bin", "previous");

  ASSERT_TRUE(download({big}).ok());
  EXPECT_EQ(dir_.read("big.bin"), generated(size));
  EXPECT_FALSE(exists("big.part"));
  EXPECT_LE(server_.bytes_sent(route_of(big)), 21'000'000u);
  const auto requests = requests_for(big);
  ASSERT_EQ(requests.size(), 20u);
  EXPECT_EQ(requests[0].header("Range"), "");
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000000-");
  EXPECT_EQ(requests[19].header("Range"), "bytes=19000000-");
  // A continued body is asked for as stored, so its offsets mean bytes of the file.
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "");
  EXPECT_EQ(state_.snapshot().downloaded_bytes, size);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "Connection lost; retrying in 1 s\u2026"), 19);
}

TEST_F(Download, AServerThatFallsSilentIsContinuedFromItsLastByte) {
  // Past the first mebibyte the body is buffered before it is written and hashed: the bytes in
  // the buffer when the server falls silent are kept, and the retry asks for the rest.
  ClientSettings settings = quick_retries();
  settings.read_timeout = 300ms;
  UpdateClient client(settings);
  const uint64_t size = 3'000'000;
  const FileEntry entry = serve("silent.bin", generated(size), {.stall_after = 1'500'000});
  ASSERT_TRUE(download_files(client, server_.url("/"), dir_.path(), {entry}, cache_, state_).ok());
  EXPECT_EQ(dir_.read("silent.bin"), generated(size));
  const auto requests = requests_for(entry);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1500000-");
  EXPECT_EQ(state_.snapshot().downloaded_bytes, size);
}

TEST_F(Download, PartFilesOfEarlierRunsAreContinuedOrStartedAgain) {
  const std::string data = generated(300000);
  struct Case {
    const char* name;
    std::string part;  // left by an earlier run
    Route::Ranges ranges;
    std::vector<std::string> range_headers;  // of the requests made
    std::optional<uint64_t> bytes_sent;      // unknown where an answer is cut off early
  };
  const Case cases[] = {
      {"continued", data.substr(0, 100000), Route::Ranges::honoured, {"bytes=100000-"}, 200000},
      // 200 instead of 206: the whole body, taken from its first byte in the same answer.
      {"ranges ignored", data.substr(0, 100000), Route::Ranges::ignored, {"bytes=100000-"}, 300000},
      // A range from elsewhere: asked again without one.
      {"range lied about",
       data.substr(0, 100000),
       Route::Ranges::lying,
       {"bytes=100000-", ""},
       std::nullopt},
      // Bytes of another version: the digest fails, and the file is fetched whole once.
      {"another version",
       generated(100000, 1),
       Route::Ranges::honoured,
       {"bytes=100000-", ""},
       500000},
      // A range that starts past the one asked for would leave a gap: asked again without one.
      {"range ahead",
       data.substr(0, 100000),
       Route::Ranges::ahead,
       {"bytes=100000-", ""},
       std::nullopt},
      // A 200 that names a range holds only part of the file: asked again without one.
      {"range mangled",
       data.substr(0, 100000),
       Route::Ranges::mangled,
       {"bytes=100000-", ""},
       std::nullopt},
      // Longer than the file: no range can continue it.
      {"too long", generated(400000), Route::Ranges::honoured, {""}, 300000},
      // Already whole: nothing to fetch.
      {"whole", data, Route::Ranges::honoured, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    cache_.files.clear();
    const std::string name = file_name(c.name);
    const FileEntry entry = serve(name + ".pck", data, {.ranges = c.ranges});
    dir_.write(name + ".part", c.part);

    ASSERT_TRUE(download({entry}).ok());
    EXPECT_EQ(dir_.read(entry.path), data);
    EXPECT_FALSE(exists(name + ".part"));
    std::vector<std::string> ranges;
    for (const auto& request : requests_for(entry)) ranges.push_back(request.header("Range"));
    EXPECT_EQ(ranges, c.range_headers);
    if (c.bytes_sent) {
      EXPECT_EQ(server_.bytes_sent(route_of(entry)), *c.bytes_sent);
    }
    EXPECT_EQ(state_.snapshot().downloaded_bytes, data.size());
  }
}

TEST_F(Download, APartFileTheServerHasNoMoreBytesForIsCheckedByItsDigest) {
  const std::string data = generated(300000);
  struct Case {
    const char* name;
    std::string part;
    uint64_t bytes_sent;
  };
  // The manifest says the file is longer than it is: the range past the part file's end is
  // refused with 416.
  const Case cases[] = {
      {"whole", data, 0},
      {"another version", generated(300000, 1), 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = file_name(c.name);
    FileEntry entry = serve(name + ".pck", data);
    entry.size += 1000;
    dir_.write(name + ".part", c.part);
    const Status status = download({entry});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(dir_.read(entry.path), data);
    EXPECT_FALSE(exists(name + ".part"));
    EXPECT_EQ(server_.bytes_sent(route_of(entry)), c.bytes_sent);
  }
}

TEST_F(Download, AFileCutShortSinceItWasVerifiedIsContinuedFromItsFirstBytes) {
  const std::string data = generated(300000);
  const FileEntry entry = serve("cut.pck", data);
  dir_.write("cut.pck", data.substr(0, 200000));
  cache_.files["cut.pck"] = VerifiedEntry{data.size(), 1, entry.sha256};
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("cut.pck"), data);
  EXPECT_EQ(server_.bytes_sent(route_of(entry)), 100000u);
  ASSERT_EQ(requests_for(entry).size(), 1u);
  EXPECT_EQ(requests_for(entry)[0].header("Range"), "bytes=200000-");
  EXPECT_FALSE(exists("cut.part") || exists("cut.part.sha256"));
}

TEST_F(Download, AFileContinuedInTheSameRunThatFailsItsDigestIsFetchedWholeOnce) {
  // The first answer is another version and breaks off; the range asked for next comes from the
  // right one, so only the seam is wrong.
  const std::string data = generated(300000);
  const FileEntry entry = serve("seam.pck", data);
  server_.set(route_of(entry), {.body = generated(300000, 7), .close_after = 100000});
  bool switched = false;
  const Status status = download_files(client_, server_.url("/"), dir_.path(), {entry}, cache_,
                                       state_, {}, [&](const std::string& line) {
                                         if (!switched && line.starts_with("Connection lost")) {
                                           switched = true;
                                           server_.set(route_of(entry), {.body = data});
                                         }
                                       });
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(dir_.read(entry.path), data);
  std::vector<std::string> ranges;
  for (const auto& request : requests_for(entry)) ranges.push_back(request.header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-", ""}));
}

TEST_F(Download, TransientFailuresAreRetriedWithTheirReason) {
  const std::string data = generated(1000);
  const auto busy = serve("busy.pck", data, {.fail_first = 2, .fail_status = 503});
  const auto later =
      serve("later.pck", generated(1000, 1),
            {.headers = {{"Retry-After", "2"}}, .fail_first = 1, .fail_status = 429});
  const auto ignored =
      serve("ignored.pck", generated(1000, 2),
            {.headers = {{"Retry-After", "3600"}}, .fail_first = 1, .fail_status = 503});
  ASSERT_TRUE(download({busy}).ok());
  ASSERT_TRUE(download({later}).ok());
  ASSERT_TRUE(download({ignored}).ok());
  EXPECT_EQ(requests_for(busy).size(), 3u);
  EXPECT_EQ(dir_.read("busy.pck"), data);
  EXPECT_EQ(state_.snapshot().status, "Downloading ignored.pck\u2026");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Downloading busy.pck\u2026",
                        "The update server is busy (status 503); retrying in 1 s\u2026",
                        "The update server is busy (status 503); retrying in 1 s\u2026",
                        "Downloading later.pck\u2026",
                        // The server's own wait, when it is reasonable.
                        "The update server is busy (status 429); retrying in 2 s\u2026",
                        "Downloading ignored.pck\u2026",
                        "The update server is busy (status 503); retrying in 1 s\u2026",
                    }));
}

TEST_F(Download, HopelessServersFailInBoundedTimeWithoutTouchingTheTarget) {
  ClientSettings settings = quick_retries();
  settings.read_timeout = 300ms;
  settings.low_speed_time = 1s;
  client_ = UpdateClient(settings);
  const std::string data = generated(200000);
  struct Case {
    const char* name;
    Route route;
    std::string failure;  // the start of the run's text
    size_t requests;
  };
  const Case cases[] = {
      {"5xx forever", {.status = 503}, "download failed (", 6},
      {"resets every connection", {.close_after = 0}, "download interrupted: ", 6},
      {"drops after a little every time", {.close_after = 1000}, "download interrupted: ", 6},
      {"stalls", {.stall_after = 1000}, "download interrupted: Network Error: timed out", 6},
      {"trickles", {.trickle = 20ms}, "download interrupted: Network Error: ", 6},
      {"lies about ranges and drops",
       {.close_after = 1000, .ranges = Route::Ranges::lying},
       "download interrupted: ",
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    const FileEntry entry = serve(file_name(c.name) + ".pck", data, c.route);
    dir_.write(entry.path, "previous");
    const Status status = download({entry});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().starts_with(c.failure)) << status.error();
    // The server records a request once its answer is out; on a slow machine the last one can
    // be recorded just after the client has given up.
    for (int i = 0; i < 200 && requests_for(entry).size() < c.requests; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(requests_for(entry).size(), c.requests);
    EXPECT_EQ(dir_.read(entry.path), "previous");
  }
}

TEST_F(Download, AnEndlessBodyIsCutAfterTheSizeAndAMebibyte) {
  const auto endless = serve("endless.pck", "ten bytes!", {.endless = true});
  const Status status = download({endless});
  EXPECT_EQ(status.error(), "download failed (" + url_of(endless) +
                                "): the server sent more than the expected 10 bytes");
  EXPECT_FALSE(exists("endless.part"));
  EXPECT_FALSE(exists("endless.pck"));
  EXPECT_EQ(requests_for(endless).size(), 1u);
  // Progress counts what reached the part file: the cap, not the message, bounds it.
  const uint64_t written = state_.snapshot().downloaded_bytes;
  EXPECT_LE(written, 10u + (1u << 20));
  EXPECT_GT(written, 10u + (1u << 20) - 65536 * 4);
}

TEST_F(Download, ManyFilesAreInFlightTogether) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 40; ++i) {
    // Each answer waits, so files fetched one after the other could never overlap.
    files.push_back(serve("f/" + std::to_string(i) + ".dat", generated(5000 + i), {.delay = 50ms}));
  }
  ASSERT_TRUE(download(files).ok());
  for (const FileEntry& file : files) {
    EXPECT_EQ(dir_.read(file.path), generated(file.size));
    EXPECT_EQ(cache_.files.at(file.path).sha256, file.sha256);
  }
  EXPECT_GT(server_.most_in_flight(), 1);
  // Kept-alive connections carry several files each, never more than the pool at once.
  std::set<int> ports;
  for (const auto& request : server_.requests()) ports.insert(request.remote_port);
  EXPECT_LE(ports.size(), 16u);
  EXPECT_EQ(server_.request_count(), files.size());
  EXPECT_EQ(state_.snapshot().downloaded_bytes, state_.snapshot().total_bytes);
  // A line for every file, in list order.
  ASSERT_EQ(lines_.size(), files.size());
  EXPECT_EQ(lines_[39], "Downloading f/39.dat\u2026");
}

TEST_F(Download, TheStatusNamesWhatIsInFlight) {
  struct Case {
    const char* name;
    std::vector<std::string> slow;  // answered after a while, so they are in flight together
    std::string status;             // once the quick readme.txt is in place
  };
  const Case cases[] = {
      {"one", {"data/world.pak"}, "Downloading data/world.pak\u2026"},
      {"several", {"data/world.pak", "data/voice.pak"}, "Downloading 2 files\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = file_name(c.name);
    cache_.files.clear();  // nothing to copy from the case before
    std::vector<FileEntry> files;
    for (const std::string& path : c.slow) {
      files.push_back(
          serve(folder + "/" + path, generated(50000, files.size()), {.delay = 1500ms}));
    }
    files.push_back(serve(folder + "/readme.txt", "read me " + folder));
    Status result = fail("not run");
    std::thread run([&] { result = download(files); });
    const std::string expected = "Downloading " + folder + "/" + c.status.substr(12);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exists(folder + "/readme.txt") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const std::string& wanted = c.slow.size() == 1 ? expected : c.status;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline && !exists(folder + "/data/world.pak")) {
      seen = state_.snapshot().status;
      if (seen == wanted) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen, wanted);
    run.join();
    ASSERT_TRUE(result.ok()) << result.error();
  }
}

TEST_F(Download, AFailureStopsTheRunWithoutTouchingFilesInFlight) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 40; ++i) {
    const std::string path = std::to_string(i) + ".dat";
    // The others answer late enough that the refusal is heard first on a loaded machine too
    // (under a sanitizer, beside other builds).
    files.push_back(serve(path, generated(100000, i), {.delay = i == 3 ? 0ms : 2000ms}));
    dir_.write(path, "previous");
  }
  server_.set(route_of(files[3]), {.status = 404});

  const Status status = download(files);
  EXPECT_EQ(status.error(), "download failed (" + url_of(files[3]) + "): " + url_of(files[3]) +
                                ": status code 404");
  // Files after the pool's first batch were never asked for; none in flight reached its target.
  for (size_t i = 16; i < files.size(); ++i) EXPECT_TRUE(requests_for(files[i]).empty()) << i;
  for (const FileEntry& file : files) EXPECT_EQ(dir_.read(file.path), "previous") << file.path;
  EXPECT_TRUE(cache_.files.empty());
}

TEST_F(Download, FilesAlreadyInTheFolderAreCopiedNotFetched) {
  const std::string data = generated(150000);
  // A release that moves a file, and duplicates another that is itself new.
  dir_.write("old/place.pck", data);
  const auto info = platform::file_info(dir_.path() / "old/place.pck");
  cache_.files["old/place.pck"] = VerifiedEntry{data.size(), info->modified, sha256_of(data)};
  const auto moved = serve("new/place.pck", data);
  const auto fresh = serve("fresh.pck", generated(70000, 5));
  const auto twin = serve("twin.pck", generated(70000, 5));

  ASSERT_TRUE(download({moved, fresh, twin}).ok());
  EXPECT_EQ(dir_.read("new/place.pck"), data);
  EXPECT_EQ(dir_.read("twin.pck"), generated(70000, 5));
  EXPECT_TRUE(requests_for(moved).empty());
  EXPECT_TRUE(requests_for(twin).empty());
  EXPECT_EQ(requests_for(fresh).size(), 1u);
  EXPECT_EQ(cache_.files.at("new/place.pck").sha256, moved.sha256);
  EXPECT_EQ(cache_.files.at("twin.pck").sha256, twin.sha256);
  EXPECT_EQ(state_.snapshot().downloaded_bytes, state_.snapshot().total_bytes);

  // A source changed since it was verified is not trusted: the file is fetched.
  dir_.write("old/place.pck", "changed");
  cache_.files.erase("new/place.pck");
  fs::remove(dir_.path() / "new/place.pck");
  ASSERT_TRUE(download({moved}).ok());
  EXPECT_EQ(requests_for(moved).size(), 1u);
  EXPECT_EQ(dir_.read("new/place.pck"), data);

  // Other bytes behind the recorded size and time: the copy's own digest refuses it.
  server_.clear_requests();
  const fs::path source = dir_.path() / "old/place.pck";
  dir_.write("old/place.pck", data);
  const auto recorded = fs::last_write_time(source);
  cache_.files["old/place.pck"] =
      VerifiedEntry{data.size(), platform::file_info(source)->modified, sha256_of(data)};
  dir_.write("old/place.pck", generated(data.size(), 9));
  fs::last_write_time(source, recorded);
  cache_.files.erase("new/place.pck");
  fs::remove(dir_.path() / "new/place.pck");
  ASSERT_TRUE(download({moved}).ok());
  EXPECT_EQ(requests_for(moved).size(), 1u);
  EXPECT_EQ(dir_.read("new/place.pck"), data);
  EXPECT_FALSE(exists("new/place.part"));
}

TEST_F(Download, FailuresOnDiskNameTheirPath) {
  // A folder full of files where the target goes cannot be replaced.
  const auto blocked = serve("blocked.pck", "data");
  dir_.write("blocked.pck/keep", "keep");
  Status status = download({blocked});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().starts_with("cannot replace " + shown(dir_.path() / "blocked.pck") + ": "))
      << status.error();
  EXPECT_TRUE(status.error().ends_with(")"));
  EXPECT_EQ(dir_.read("blocked.pck/keep"), "keep");

  // An empty folder in the target's place is removed, as an old target would be.
  const auto emptied = serve("emptied.pck", "data");
  fs::create_directory(dir_.path() / "emptied.pck");
  ASSERT_TRUE(download({emptied}).ok());
  EXPECT_EQ(dir_.read("emptied.pck"), "data");

  // A file where a folder must be.
  const auto nested = serve("file/x.pck", "data");
  dir_.write("file", "");
  status = download({nested});
  EXPECT_TRUE(status.error().starts_with("cannot create " + shown(dir_.path() / "file") + ": "))
      << status.error();

  // A folder where the part file goes.
  const auto unwritable = serve("u.pck", "unwritable");
  fs::create_directory(dir_.path() / "u.part");
  status = download({unwritable});
#ifdef _WIN32
  EXPECT_TRUE(status.error().starts_with("cannot write " + shown(dir_.path() / "u.part") + ": "))
      << status.error();
#else
  EXPECT_EQ(status.error(),
            "cannot write " + shown(dir_.path() / "u.part") + ": Is a directory (os error 21)");

  // A link at the part name is replaced, never written through (a full device stays unwritten;
  // the full disk itself is the fault tests' business).
  const auto full = serve("full.pck", "full");
  fs::create_symlink("/dev/full", dir_.path() / "full.part");
  ASSERT_TRUE(download({full}).ok());
  EXPECT_EQ(dir_.read("full.pck"), "full");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "full.part")));
#endif
}

TEST_F(Download, FilesDifferingOnlyInExtensionShareOnePartFile) {
  const auto pck = serve("x.pck", "pck");
  const auto dat = serve("x.dat", "dat");
  ASSERT_TRUE(download({pck, dat}).ok());
  EXPECT_EQ(dir_.read("x.pck"), "pck");
  EXPECT_EQ(dir_.read("x.dat"), "dat");
  EXPECT_FALSE(exists("x.part"));
}

TEST_F(Download, PartFilesNeverOverwriteFilesOfTheBuild) {
  const std::string data = generated(100000);
  // x.part is a good file of the build, x.part.part a folder of it; x.pck must not touch them.
  const auto pck = serve("x.pck", data, {.close_after = 5000});
  const auto part = serve("x.part", "keep");
  const FileEntry in_folder{"x.part.part/y", 1, sha256_of("y"), false};
  dir_.write("x.part", "keep");
  const std::vector<FileEntry> build = {pck, part, in_folder};
  ASSERT_FALSE(download({pck}, build).ok());
  EXPECT_EQ(dir_.read("x.part"), "keep");
  EXPECT_TRUE(exists("x.pck.part"));

  // A file named like a part file is not written before its digest is checked.
  auto own = serve("y.part", data, {.close_after = 5000});
  dir_.write("y.part", "previous");
  ASSERT_FALSE(download({own}).ok());
  EXPECT_EQ(dir_.read("y.part"), "previous");
  serve("y.part", data);
  ASSERT_TRUE(download({own}).ok());
  EXPECT_EQ(dir_.read("y.part"), data);

  // The self-update's single download avoids its own target in the same way.
  ASSERT_TRUE(download_file(client_, url_of(own), dir_.path() / "z.part", own.sha256, 1 << 20,
                            state_, false)
                  .ok());
  EXPECT_EQ(dir_.read("z.part"), data);
}

// The new launcher's download: no published size, so only a ceiling bounds its body.
TEST_F(Download, SingleFileIsResumedAndKeepsItsCallersStatus) {
  const std::string status = "Updating the launcher to 0.1.8\u2026";
  state_.write([&](LauncherState& s) { s.status = status; });
  const std::string data = generated(300000);
  const auto launcher = serve("VantirLauncher", data, {.close_after = 200000});
  dir_.write("VantirLauncher.part", data.substr(0, 1000));  // left by a killed run

  const Status done = download_file(client_, url_of(launcher), dir_.path() / "VantirLauncher.new",
                                    launcher.sha256, 1 << 20, state_, /*count_progress=*/false);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(dir_.read("VantirLauncher.new"), data);
  EXPECT_FALSE(exists("VantirLauncher.part"));
  std::vector<std::string> ranges;
  for (const auto& request : requests_for(launcher)) ranges.push_back(request.header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-", "bytes=201000-"}));
  const LauncherState s = state_.snapshot();
  EXPECT_EQ(s.status, status);
  EXPECT_EQ(s.downloaded_bytes, 0u);
}

TEST_F(Download, SingleFileEndlessBodyIsCutAtTheCeiling) {
  const auto endless = serve("VantirLauncher", "ten bytes!", {.endless = true});
  const Status done = download_file(client_, url_of(endless), dir_.path() / "VantirLauncher.new",
                                    endless.sha256, 1 << 20, state_, false);
  EXPECT_EQ(done.error(), "download failed (" + url_of(endless) +
                              "): the server sent more than the limit of 1048576 bytes");
  EXPECT_FALSE(exists("VantirLauncher.part"));
  EXPECT_FALSE(exists("VantirLauncher.new"));
  EXPECT_EQ(requests_for(endless).size(), 1u);
}

TEST_F(Download, UnsafePathIsNeverRequested) {
  const FileEntry evil{"../evil", 1, sha256_of("x"), false};
  const Status status = download({evil});
  EXPECT_EQ(status.error(), "Unsafe path in update: ../evil");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Download, ProgressSeenFromAnotherThreadOnlyGrows) {
  const uint64_t size = 8u << 20;
  server_.set("/" + std::string(kPlatformName) + "/big.bin", {.generated_size = size});
  platform::Sha256 sha;
  std::string bytes;
  for (uint64_t done = 0; done < size; done += bytes.size()) {
    bytes.resize(std::min<uint64_t>(size - done, 1 << 20));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = test::generated_byte(done + i);
    sha.update(bytes.data(), bytes.size());
  }
  const FileEntry big{"big.bin", size, sha.finish_hex(), false};

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::vector<uint64_t> seen;
  std::thread watcher([&] {
    while (!finished.load()) {
      seen.push_back(state_.snapshot().downloaded_bytes);
      started = true;
    }
    seen.push_back(state_.snapshot().downloaded_bytes);
  });
  // On a busy machine a new thread may first run only after the whole download.
  while (!started.load()) std::this_thread::yield();
  const Status status = download({big});
  finished = true;
  watcher.join();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), size);
  // Published chunk by chunk, not all at the end.
  EXPECT_GT(std::set<uint64_t>(seen.begin(), seen.end()).size(), 3u);
  EXPECT_EQ(fs::file_size(dir_.path() / "big.bin"), size);
}

}  // namespace
}  // namespace vantir
