// Faults injected for real: the downloading process killed, a file-size limit standing in for a
// full disk, folders an unprivileged user may not write, and bodies that disagree with the
// manifest. After each, nothing already in place may be lost or left half written.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_server.h"
#include "fetch/client.h"
#include "run/download.h"
#include "support/file_fixture.h"
#include "release/local_records.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::Route;
using test::TempFolder;
using test::TestServer;

std::string generated(size_t size, size_t offset = 0) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = test::generated_byte(i + offset);
  return data;
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool any_part_file(const fs::path& dir) {
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.path().extension() == ".part") return true;
  }
  return false;
}

// Where the test server serves a game file. Appended, not "/" + text: g++ 12 at -O3 reports a
// false -Wrestrict on that form.
std::string server_path(std::string_view path) {
  std::string out = "/";
  out += kPlatformName;
  out += '/';
  out += path;
  return out;
}

class Faults : public ::testing::Test {
 protected:
  Faults() {
    fs::create_directories(game_ / "data");
    fs::create_directories(data_);
  }

  // Serves `data` under `path` and remembers it as part of the build.
  FileEntry serve(const std::string& path, std::string data, Route route = {}) {
    FileEntry entry{path, data.size(), test::sha256_of(data), false};
    route.body = data;
    server_.set(server_path(path), std::move(route));
    contents_.push_back(std::move(data));
    files_.push_back(entry);
    return entry;
  }

  std::vector<std::string> probe_args(std::vector<std::string> prefix = {},
                                      std::vector<std::string> options = {}) const {
    prefix.push_back(VANTIR_DOWNLOAD_PROBE);
    prefix.insert(prefix.end(), options.begin(), options.end());
    prefix.insert(prefix.end(), {server_.url("/"), game_.string(), data_.string()});
    for (const FileEntry& file : files_) {
      prefix.insert(prefix.end(), {file.path, std::to_string(file.size), file.sha256});
    }
    return prefix;
  }

  test::ChildResult probe(std::vector<std::string> prefix = {},
                          std::vector<std::string> options = {}) const {
    return test::run_child(probe_args(std::move(prefix), std::move(options)),
                           test::environment_with({}));
  }

  // Every target that exists holds exactly its file; with `complete`, every one exists.
  void expect_targets_whole(bool complete) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      const fs::path target = game_ / files_[i].path;
      if (!fs::exists(target)) {
        EXPECT_FALSE(complete) << target;
        continue;
      }
      EXPECT_TRUE(file_text(target) == contents_[i]) << "partial or wrong: " << target;
    }
  }

  void expect_records_parse() const {
    const fs::path record = data_ / "verified.json";
    if (fs::exists(record)) {
      EXPECT_TRUE(parse_verified_cache(file_text(record)).ok()) << file_text(record);
    }
  }

  TestServer server_;
  TempFolder root_;
  fs::path game_ = root_.path() / "game";
  fs::path data_ = root_.path() / "data";
  std::vector<FileEntry> files_;
  std::vector<std::string> contents_;
};

TEST_F(Faults, KilledAtTwentyRandomMomentsTheNextRunCompletes) {
  serve("data/a.pck", generated(3 << 20));
  serve("data/b.pck", generated(700 << 10, 7));
  serve("bin/game", generated(1 << 20, 11));
  serve("empty.txt", "");
  serve("data/c.pck", generated(2 << 20, 13));

  // One undisturbed run in a scratch folder tells how long a whole download takes here.
  const fs::path real_game = game_;
  game_ = root_.path() / "timing";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(probe().exit_status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  game_ = real_game;
  fs::remove_all(data_);
  fs::create_directories(data_);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  int killed_running = 0;
  for (int round = 0; round < 20; ++round) {
    // Each round starts over from whatever the last kill left.
    const auto args = probe_args();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed_running;
    expect_targets_whole(false);
    expect_records_parse();
    // A round that finished leaves nothing to do; start the next from nothing again.
    if (WIFEXITED(status)) fs::remove_all(game_);
  }
  EXPECT_GT(killed_running, 0);

  ASSERT_EQ(probe().exit_status, 0);
  expect_targets_whole(true);
  EXPECT_FALSE(any_part_file(game_));
  expect_records_parse();
  EXPECT_EQ(load_verified_cache(data_).files.size(), files_.size());
}

TEST_F(Faults, KilledInTheMiddleOfALargeFileTheNextRunFetchesOnlyTheRest) {
  const size_t size = 32 << 20;
  const size_t sent_before_kill = 12 << 20;
  const std::string route = "/" + std::string(kPlatformName) + "/data/big.pck";
  // The server holds back the rest, so the kill lands in the middle of the body.
  serve("data/big.pck", generated(size), {.stall_after = sent_before_kill});

  const auto args = probe_args();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const fs::path part = game_ / "data/big.part";
  for (int i = 0; i < 6000; ++i) {
    std::error_code ignored;
    if (fs::file_size(part, ignored) == sent_before_kill) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(fs::file_size(part), sent_before_kill);

  server_.set(route, {.body = contents_.back()});
  server_.clear_requests();
  const auto again = probe();
  ASSERT_EQ(again.exit_status, 0) << again.error_output;
  expect_targets_whole(true);
  EXPECT_FALSE(any_part_file(game_));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Range"),
            "bytes=" + std::to_string(sent_before_kill) + "-");
  // Over both runs the file crossed the network once.
  EXPECT_EQ(server_.bytes_sent(route), size);
}

TEST_F(Faults, FullDiskKeepsTheOldTargetAndTheNextRunCompletes) {
  serve("data/a.pck", generated(512 << 10));
  std::ofstream(game_ / "data/a.pck") << "old content";

  const auto full = probe({}, {"--fsize=65536"});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_TRUE(full.error_output.starts_with("disk write failed: ")) << full.error_output;
  EXPECT_EQ(file_text(game_ / "data/a.pck"), "old content");

  ASSERT_EQ(probe().exit_status, 0);
  expect_targets_whole(true);
  EXPECT_FALSE(any_part_file(game_));
}

// An honestly small disk: a 1 MB file system of its own over the game folder, mounted in a mount
// namespace private to this test's thread and the programs it starts.
TEST_F(Faults, ASmallFileSystemFailsBeforeAnyDownloadAndTheNextRunCompletes) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  if (::mount("tmpfs", game_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{game_};
  fs::create_directories(game_ / "data");
  std::ofstream(game_ / "data/a.pck") << "old content";
  serve("data/a.pck", generated(2 << 20));

  // Known to be too small before anything is fetched.
  server_.clear_requests();
  const auto full = probe();
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_TRUE(full.error_output.starts_with(
      "Not enough free space: the update needs 2.0 MB, 1.0 MB is free."))
      << full.error_output;
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.target.starts_with("/" + std::string(kPlatformName) + "/"))
        << request.target;
  }
  EXPECT_EQ(file_text(game_ / "data/a.pck"), "old content");
  EXPECT_FALSE(any_part_file(game_));

  // Space comes back: the file system grows.
  ASSERT_EQ(::mount("tmpfs", game_.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0)
      << std::strerror(errno);
  const auto later = probe();
  ASSERT_EQ(later.exit_status, 0) << later.error_output;
  expect_targets_whole(true);
  EXPECT_FALSE(any_part_file(game_));
}

// A file system that loses the written data and says so only at close, as NFS and FUSE ones can:
// the download fails, nothing reaches the target, and the next run completes.
TEST_F(Faults, WriteErrorReportedOnlyAtCloseFailsTheDownload) {
  std::ofstream(game_ / "data/a.pck") << "old content";
  serve("data/a.pck", generated(300 << 10));
  serve("data/b.pck", generated(2000, 3));

  // Sanitizer builds want their runtime first among the loaded libraries; the shim only wraps
  // close(), so the order does not matter here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  const auto failed =
      test::run_child(probe_args(), test::environment_with({{"LD_PRELOAD", VANTIR_FAIL_CLOSE},
                                                            {"VANTIR_FAIL_CLOSE_SUFFIX", ".part"},
                                                            {"ASAN_OPTIONS", asan_options}}));
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_TRUE(failed.error_output.starts_with("disk write failed: ")) << failed.error_output;
  EXPECT_NE(failed.error_output.find("(os error 5)"), std::string::npos) << failed.error_output;
  EXPECT_EQ(file_text(game_ / "data/a.pck"), "old content");
  EXPECT_EQ(load_verified_cache(data_).files.count("data/a.pck"), 0u);

  const auto later = probe();
  ASSERT_EQ(later.exit_status, 0) << later.error_output;
  expect_targets_whole(true);
  EXPECT_FALSE(any_part_file(game_));
}

// Root ignores permissions, so these run the download as the unprivileged user "nobody".
TEST_F(Faults, FoldersTheUserMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  serve("data/a.pck", generated(100 << 10));
  std::ofstream(game_ / "data/a.pck") << "old content";

  // A game folder owned by root: the download fails and the old file stays.
  const auto refused = probe(as_nobody);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.error_output.find("Permission denied") != std::string::npos)
      << refused.error_output;
  EXPECT_EQ(file_text(game_ / "data/a.pck"), "old content");
  EXPECT_FALSE(any_part_file(game_));

  // A writable game folder but a data folder owned by root: the files still arrive; only the
  // record of verified files is lost, which costs hashing next time.
  ASSERT_EQ(::chown(game_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((game_ / "data").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((game_ / "data/a.pck").c_str(), 65534, 65534), 0);
  const auto no_records = probe(as_nobody);
  EXPECT_EQ(no_records.exit_status, 0) << no_records.error_output;
  expect_targets_whole(true);
  EXPECT_FALSE(fs::exists(data_ / "verified.json"));
}

class InProcessFaults : public Faults {
 protected:
  Status download() {
    return download_files(client_, server_.url("/"), game_, files_, cache_, state_);
  }
  UpdateClient client_ = make_update_client();
  VerifiedCache cache_;
  SharedState state_;
};

TEST_F(InProcessFaults, ATargetHeldOpenIsReplacedWithoutDisturbingItsReader) {
  serve("data/a.pck", generated(64 << 10));
  std::ofstream(game_ / "data/a.pck") << "old content";
  std::ifstream reader(game_ / "data/a.pck", std::ios::binary);

  ASSERT_TRUE(download().ok());
  expect_targets_whole(true);
  std::string seen;
  std::getline(reader, seen);
  EXPECT_EQ(seen, "old content");
}

TEST_F(InProcessFaults, TheDigestDecidesWhenTheBodyLengthDisagrees) {
  const std::string data = generated(10000);
  struct Case {
    const char* name;
    std::string sent;
    uint64_t manifest_size;
    bool ok;
  };
  const Case cases[] = {
      {"longer body", data + "extra", data.size(), false},
      {"shorter body", data.substr(0, 9000), data.size(), false},
      {"manifest size too small", data, data.size() - 1, true},
      {"manifest size too large", data, data.size() + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.clear();
    contents_.clear();
    fs::remove_all(game_);
    fs::create_directories(game_ / "data");
    std::ofstream(game_ / "data/a.pck") << "old content";
    FileEntry entry = serve("data/a.pck", data);
    Route route;
    route.body = c.sent;
    server_.set(server_path("data/a.pck"), route);
    files_.back().size = c.manifest_size;

    const Status status = download();
    EXPECT_EQ(status.ok(), c.ok) << (status.ok() ? "" : status.error());
    EXPECT_EQ(file_text(game_ / "data/a.pck"), c.ok ? data : "old content");
    EXPECT_FALSE(any_part_file(game_));
  }
}

}  // namespace
}  // namespace vantir
