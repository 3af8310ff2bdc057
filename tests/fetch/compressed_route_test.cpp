// The compressed route from a real loopback server: files fetched as the objects the release
// index names, and every way an object can fail falling back to the plain file.
#include <zstd.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/test_folder.h"
#include "support/test_server.h"
#include "run/download.h"
#include "release/release_index.h"

namespace vantir {
namespace {

using test::rooted;
using test::Route;
using test::TestServer;

std::string compressed(std::string_view data, int window_log = 20) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(size);
  return out;
}

// A patch from `old` to `data`, as publishing makes one.
std::string patch_of(std::string_view old, std::string_view data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_refPrefix(cctx, old.data(), old.size());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(size);
  return out;
}

// Words drawn at random: text that compresses about three times, not to nothing.
std::string text_of(size_t size, unsigned seed) {
  static const char* const kWords[] = {"the",   "pack",  "of",    "stone", "river", "gate",
                                       "night", "ember", "crown", "ash",   "tower", "bronze"};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    out += kWords[random() % 12];
    out += random() % 9 == 0 ? '\n' : ' ';
    out += std::to_string(random() % 1000);
  }
  out.resize(size);
  return out;
}

class Compressed : public ::testing::Test {
 protected:
  // Serves `data` as a plain file and `object` under its own digest; lists it in the index.
  FileEntry serve(const std::string& path, const std::string& data, const std::string& object) {
    server_.set(rooted({kPlatformName, path}), {.body = data});
    const FileEntry entry{path, data.size(), test::sha256_of(data), false};
    const ObjectRef ref{test::sha256_of(object), object.size()};
    server_.set(rooted({object_path(ref.sha256)}), {.body = object});
    index_.files[entry.sha256].zstd = ref;
    return entry;
  }
  // Publishes the index and runs the download.
  Status download(const std::vector<FileEntry>& files) {
    const std::string text = release_index_json(index_);
    const ObjectRef ref{test::sha256_of(text), text.size()};
    server_.set(rooted({object_path(ref.sha256)}), {.body = text});
    return download_files(
        client_, server_.url("/"), dir_.path(), files, cache_, state_, {},
        [this](const std::string& line) { lines_.push_back(line); }, {}, nullptr, ref);
  }
  uint64_t sent(const std::string& path) { return server_.bytes_sent(path); }
  std::string plain_route(const FileEntry& entry) { return rooted({kPlatformName, entry.path}); }
  std::string object_route(const FileEntry& entry) {
    return rooted({object_path(index_.files.at(entry.sha256).zstd->sha256)});
  }
  size_t fall_backs() const {
    size_t count = 0;
    for (const auto& line : lines_) count += line.find("cannot be used") != std::string::npos;
    return count;
  }

  TestServer server_;
  UpdateClient client_{[] {
    ClientSettings settings;
    settings.retry_pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
    return settings;
  }()};
  test::TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  ReleaseIndex index_;
  std::vector<std::string> lines_;
};

TEST_F(Compressed, FilesComeAsTheirObjectsAndTheFiguresCountTheObjectsBytes) {
  const std::string a = text_of(3'000'000, 7);
  const std::string b = text_of(50'000, 3);
  const FileEntry big = serve("data/a.pck", a, compressed(a));
  const FileEntry small = serve("b.txt", b, compressed(b));
  ASSERT_TRUE(download({big, small}).ok());
  EXPECT_EQ(dir_.read("data/a.pck"), a);
  EXPECT_EQ(dir_.read("b.txt"), b);
  EXPECT_EQ(sent(plain_route(big)), 0u);
  EXPECT_EQ(sent(plain_route(small)), 0u);
  const uint64_t objects = sent(object_route(big)) + sent(object_route(small));
  EXPECT_LT(objects, (a.size() + b.size()) / 2);
  EXPECT_EQ(state_.snapshot().total_bytes, objects);
  EXPECT_EQ(state_.snapshot().downloaded_bytes, objects);
  EXPECT_EQ(cache_.files.at("data/a.pck").sha256, big.sha256);
  EXPECT_EQ(fall_backs(), 0u);
}

TEST_F(Compressed, EveryFailureOfAnObjectFallsBackToThePlainFile) {
  // Larger than the window a route may use, so a bigger one is refused.
  const std::string data = text_of(1'500'000, 5);
  const std::string good = compressed(data);
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // Decodes to more than the file's size: refused as soon as it passes it.
  const std::string bomb = compressed(text_of(50'000'000, 5));
  struct Case {
    const char* name;
    std::string object;  // what the object's name serves
    Route route;         // how
  };
  const Case cases[] = {
      {"missing", good, {.status = 404}},
      {"other content", compressed(text_of(1'500'000, 6)), {}},
      {"corrupt", corrupt, {}},
      {"truncated", good.substr(0, good.size() / 2), {}},
      {"longer than named", good + "tail", {}},
      {"bomb", bomb, {}},
      {"window past the limit", compressed(data, 23), {}},
      // Retried as any request, then given up for the plain file.
      {"server error", good, {.status = 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_.files.clear();
    lines_.clear();
    cache_.files.clear();
    std::filesystem::remove(dir_.path() / "x.pck");
    const FileEntry entry = serve("x.pck", data, good);
    // The index names the good object; what its name serves is the case's.
    Route route = c.route;
    route.body = c.object;
    server_.set(object_route(entry), route);
    const Status status = download({entry});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(dir_.read("x.pck"), data);
    EXPECT_EQ(fall_backs(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part"));
    // The bomb costs little more than the file's size before it is refused.
    if (std::string_view(c.name) == "bomb") {
      EXPECT_LT(state_.snapshot().downloaded_bytes, data.size() + bomb.size() + 1);
    }
  }
}

TEST_F(Compressed, AnIndexThatCannotBeUsedLeavesPlainFiles) {
  const std::string data = text_of(100'000, 2);
  const FileEntry entry = serve("x.pck", data, compressed(data));
  const std::string text = release_index_json(index_);
  struct Case {
    const char* name;
    std::string digest;  // the index the manifest names
    uint64_t size;
    std::string served;  // what its name serves
  };
  const std::vector<Case> cases = {
      {"missing", test::sha256_of("nothing"), 10, ""},
      {"other bytes", test::sha256_of(text), text.size(), text + " "},
      {"not an index", test::sha256_of("[1]"), 3, "[1]"},
      {"a name that is no digest", "../../etc/passwd", 10, ""},
      // A real index padded far beyond what a release of one file needs: never even asked for.
      {"larger than the release needs", test::sha256_of(text + std::string(200'000, ' ')),
       text.size() + 200'000, text + std::string(200'000, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectRef ref{c.digest, c.size};
    lines_.clear();
    cache_.files.clear();
    std::filesystem::remove(dir_.path() / "x.pck");
    if (!c.served.empty()) server_.set(rooted({object_path(ref.sha256)}), {.body = c.served});
    const Status status = download_files(
        client_, server_.url("/"), dir_.path(), {entry}, cache_, state_, {},
        [this](const std::string& line) { lines_.push_back(line); }, {}, nullptr, ref);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(dir_.read("x.pck"), data);
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(lines_[0].starts_with("The list of compressed files cannot be used ("))
        << lines_[0];
    EXPECT_EQ(state_.snapshot().total_bytes, data.size());
    if (c.size > 100'000) {
      EXPECT_EQ(sent(rooted({object_path(ref.sha256)})), 0u);
    }
  }
}

TEST_F(Compressed, APartFileOfAnEarlierRunIsContinuedFromThePlainFile) {
  const std::string data = text_of(2'000'000, 9);
  const FileEntry entry = serve("x.pck", data, compressed(data));
  dir_.write("x.part", data.substr(0, 700'000));
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_EQ(sent(object_route(entry)), 0u);
  EXPECT_EQ(sent(plain_route(entry)), data.size() - 700'000);
}

TEST_F(Compressed, ADroppedObjectContinuesWithARangeOfTheObject) {
  const std::string data = text_of(6'000'000, 11);
  const std::string object = compressed(data);
  const FileEntry entry = serve("x.pck", data, object);
  Route route{.body = object, .close_after = object.size() / 3};
  server_.set(object_route(entry), route);
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_EQ(fall_backs(), 0u);
  EXPECT_EQ(sent(object_route(entry)), object.size());
  EXPECT_EQ(sent(plain_route(entry)), 0u);
}

TEST_F(Compressed, AChangedFileComesAsAPatchFromTheVerifiedOldFileElseTheNextRoute) {
  const std::string old = text_of(2'000'000, 21);
  std::string data = old;
  data.insert(700'000, text_of(5'000, 22));
  const std::string zstd = compressed(data);
  const std::string other_base = text_of(2'000'000, 23);
  const std::string bomb = patch_of(old, old + old);
  struct Case {
    const char* name;
    std::string patch;  // what the patch's name serves
    int status;
    bool verified;      // the cache vouches for the old file
    const char* route;  // what crosses the network: "patch", "zstd" or "plain"
  };
  const Case cases[] = {
      {"patch", patch_of(old, data), 200, true, "patch"},
      {"old file unknown to the cache", patch_of(old, data), 200, false, "zstd"},
      {"patch for another old file", patch_of(other_base, data), 200, true, "zstd"},
      {"patch that gives more than the file", bomb, 200, true, "zstd"},
      {"patch missing", "", 404, true, "zstd"},
      {"patch cut short", patch_of(old, data).substr(0, 100), 200, true, "zstd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_.files.clear();
    lines_.clear();
    cache_.files.clear();
    server_.clear_requests();
    dir_.write("x.pck", old);
    if (c.verified) {
      const auto info = platform::file_info(dir_.path() / "x.pck");
      cache_.files["x.pck"] = VerifiedEntry{old.size(), info->modified, test::sha256_of(old)};
    }
    const FileEntry entry = serve("x.pck", data, zstd);
    const std::string good = patch_of(old, data);
    const ObjectRef patch{test::sha256_of(good), good.size()};
    index_.files[entry.sha256].patches.push_back({test::sha256_of(old), patch});
    server_.set(rooted({object_path(patch.sha256)}), {.body = c.patch, .status = c.status});
    // The server counts over the whole test: this case's bytes are what it adds.
    const uint64_t patch_before = sent(rooted({object_path(patch.sha256)}));
    const uint64_t zstd_before = sent(object_route(entry));
    const uint64_t plain_before = sent(plain_route(entry));
    const Status status = download({entry});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(dir_.read("x.pck"), data);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part"));
    const uint64_t by_patch = sent(rooted({object_path(patch.sha256)})) - patch_before;
    const uint64_t by_zstd = sent(object_route(entry)) - zstd_before;
    if (std::string_view(c.route) == "patch") {
      EXPECT_EQ(by_zstd, 0u);
      EXPECT_LT(by_patch, 20'000u);
      EXPECT_EQ(fall_backs(), 0u);
    } else {
      EXPECT_EQ(by_zstd, zstd.size());
      // One line when a patch was tried and failed; none when none could be proven.
      EXPECT_EQ(fall_backs(), c.verified ? 1u : 0u);
    }
    EXPECT_EQ(sent(plain_route(entry)) - plain_before, 0u);
  }
}

#ifndef _WIN32
TEST_F(Compressed, ARunKilledDuringAPatchLeavesNothingTheNextRunContinuesAsThePlainFile) {
  const std::string old = text_of(1'000'000, 41);
  std::string data = old;
  data.replace(600'000, 3'000, text_of(3'000, 42));
  dir_.write("x.pck", old);
  const auto info = platform::file_info(dir_.path() / "x.pck");
  cache_.files["x.pck"] = VerifiedEntry{old.size(), info->modified, test::sha256_of(old)};
  const FileEntry entry = serve("x.pck", data, compressed(data));
  const std::string patch = patch_of(old, data);
  const ObjectRef ref{test::sha256_of(patch), patch.size()};
  const std::string patch_route = rooted({object_path(ref.sha256)});
  index_.files[entry.sha256].patches.push_back({test::sha256_of(old), ref});
  // The patch stops half-way and the run is killed there: its part file is as long as the
  // file and holds a few of its bytes.
  server_.set(patch_route, {.body = patch, .stall_after = patch.size() / 2});
  // Every route is set before the fork: the server's threads stay in this process.
  const std::string index_text = release_index_json(index_);
  server_.set(rooted({object_path(test::sha256_of(index_text))}), {.body = index_text});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)download({entry});
    for (;;) pause();
  }
  // The part file is made before the patch is asked for; its first half then arrives at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const auto left = platform::file_info(dir_.path() / "x.part");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size, data.size());

  // The next run takes the patch again, not the plain file from the part file's end.
  server_.set(patch_route, {.body = patch});
  const uint64_t patch_before = sent(patch_route);
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_EQ(sent(patch_route) - patch_before, patch.size());
  EXPECT_EQ(sent(plain_route(entry)), 0u);
  EXPECT_EQ(sent(object_route(entry)), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part.sha256"));
}
#endif

TEST_F(Compressed, WhatAKilledPatchLeavesIsReplacedByTheNextRun) {
  // A patch is decoded into a part file as long as the file, filled as it goes: a run killed
  // in the middle leaves one of full length that holds only part of the file.
  const std::string old = text_of(1'000'000, 31);
  std::string data = old;
  data.replace(300'000, 2'000, text_of(2'000, 32));
  dir_.write("x.pck", old);
  const auto info = platform::file_info(dir_.path() / "x.pck");
  cache_.files["x.pck"] = VerifiedEntry{old.size(), info->modified, test::sha256_of(old)};
  const FileEntry entry = serve("x.pck", data, compressed(data));
  const std::string patch = patch_of(old, data);
  const ObjectRef ref{test::sha256_of(patch), patch.size()};
  index_.files[entry.sha256].patches.push_back({test::sha256_of(old), ref});
  server_.set(rooted({object_path(ref.sha256)}), {.body = patch});
  dir_.write("x.part", data.substr(0, 400'000) + std::string(data.size() - 400'000, '\0'));
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part"));
}

}  // namespace
}  // namespace vantir
