#include "update/download.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "file_fixture.h"
#include "platform/file.h"
#include "support/test_server.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::Route;
using test::sha256_of;
using test::TempFolder;
using test::TestServer;

std::string generated(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = test::generated_byte(i);
  return data;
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
    return download_files(client_, server_.url("/"), dir_.path(), files, cache_, state_, build);
  }
  std::string url_of(const FileEntry& entry) { return file_url(server_.url("/"), entry); }
  bool exists(const std::string& relative) { return fs::exists(dir_.path() / relative); }

  TestServer server_;
  UpdateClient client_;
  TempFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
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
  EXPECT_EQ(s.status, "Downloading b.bin\u2026");
  EXPECT_EQ(s.total_bytes, 200007u);
  EXPECT_EQ(s.downloaded_bytes, 200003u);
  // The manifest's size and digest are recorded, with the file's time.
  const auto info = platform::file_info(dir_.path() / "b.bin");
  EXPECT_EQ(cache_.files.at("b.bin"), (VerifiedEntry{7, info->modified, b.sha256}));
  EXPECT_EQ(cache_.files.at("data/a.pck").size, 200000u);
  EXPECT_NE(info->mode & 0100, 0u);
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests()[0].remote_port, server_.requests()[1].remote_port);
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
  auto missing = serve("missing.pck", "gone", {.status = 404});
  const auto later = serve("later.pck", "later");

  const Status status = download({ok, missing, later});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("download failed (" + url_of(missing) + "): "))
      << status.error();
  EXPECT_NE(status.error().find("404"), std::string::npos) << status.error();
  EXPECT_NE(url_of(missing).find("?h="), std::string::npos);
  EXPECT_FALSE(exists("missing.part"));
  // The run stops at the first failure; what was done stays done.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(exists("ok.pck"));
  EXPECT_EQ(cache_.files.count("missing.pck") + cache_.files.count("later.pck"), 0u);
}

TEST_F(Download, DamagedBodyLeavesTheOldTargetAndNoPartFile) {
  auto entry = serve("data/x.pck", "tampered");
  entry.sha256 = sha256_of("expected");
  dir_.write("data/x.pck", "previous");

  const Status status = download({entry});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), (dir_.path() / "data" / "x.pck").string() +
                                " is damaged (checksum mismatch); please try again");
  EXPECT_EQ(dir_.read("data/x.pck"), "previous");
  EXPECT_FALSE(exists("data/x.part"));
  EXPECT_EQ(cache_.files.count("data/x.pck"), 0u);
}

TEST_F(Download, DroppedConnectionLeavesAPartFileTheNextAttemptTruncates) {
  const std::string data = generated(300000);
  auto entry = serve("x.pck", data, {.close_after = 100000});
  dir_.write("x.pck", "previous");

  Status status = download({entry});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("download interrupted: ")) << status.error();
  EXPECT_EQ(dir_.read("x.part"), data.substr(0, dir_.read("x.part").size()));
  EXPECT_GT(dir_.read("x.part").size(), 10u);

  serve("x.pck", data, {.close_after = 10});
  ASSERT_FALSE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.part"), data.substr(0, 10));
  EXPECT_EQ(dir_.read("x.pck"), "previous");

  serve("x.pck", data);
  ASSERT_TRUE(download({entry}).ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_FALSE(exists("x.part"));
}

TEST_F(Download, FailuresOnDiskNameTheirPath) {
  // A folder full of files where the target goes cannot be replaced.
  const auto blocked = serve("blocked.pck", "data");
  dir_.write("blocked.pck/keep", "keep");
  Status status = download({blocked});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(
      status.error().starts_with("cannot replace " + (dir_.path() / "blocked.pck").string() + ": "))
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
  EXPECT_TRUE(status.error().starts_with("cannot create " + (dir_.path() / "file").string() + ": "))
      << status.error();

  // A folder where the part file goes.
  const auto unwritable = serve("u.pck", "data");
  fs::create_directory(dir_.path() / "u.part");
  status = download({unwritable});
  EXPECT_EQ(status.error(),
            "cannot write " + (dir_.path() / "u.part").string() + ": Is a directory (os error 21)");

  // A link at the part name is replaced, never written through (a full device stays unwritten;
  // the full disk itself is the fault tests' business).
  const auto full = serve("full.pck", "data");
  fs::create_symlink("/dev/full", dir_.path() / "full.part");
  ASSERT_TRUE(download({full}).ok());
  EXPECT_EQ(dir_.read("full.pck"), "data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "full.part")));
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
  ASSERT_TRUE(
      download_file(client_, url_of(own), dir_.path() / "z.part", own.sha256, nullptr).ok());
  EXPECT_EQ(dir_.read("z.part"), data);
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
