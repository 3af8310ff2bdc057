// A download paused and resumed by the player, and held to a speed limit, from a real loopback
// server: the transfers stop at once, keep their part files and go on with ranges.
#include <atomic>
#include <chrono>
#include <thread>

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

std::string route_of(const FileEntry& entry) {
  return rooted({kPlatformName, entry.path});
}

// Waits until `done` holds, for at most ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Control : public ::testing::Test {
 protected:
  // Runs the download on a thread of its own, as the worker does.
  void start(const std::vector<FileEntry>& files) {
    thread_ = std::thread([this, files] {
      status_ = download_files(client_, server_.url("/"), dir_.path(), files, cache_, state_, {},
                               {}, {}, &control_);
      done_ = true;
    });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  ~Control() override {
    control_.resume();
    control_.set_max_rate(std::nullopt);
    finish();
  }

  TestServer server_;
  UpdateClient client_;
  test::TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  TransferControl control_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Status status_;
};

TEST_F(Control, APauseKeepsThePartFileAndTheResumeAsksOnlyForTheRest) {
  const size_t size = 6'000'000;
  const std::string data = generated_bytes(size);
  const FileEntry big{"big.pck", size, test::sha256_of(data), false};
  // A speed limit keeps the download going long enough to pause it half-way.
  server_.set(route_of(big), {.body = data});
  control_.set_max_rate(2'000'000);
  start({big});
  ASSERT_TRUE(eventually([&] { return state_.snapshot().downloaded_bytes > 1'000'000; }));

  control_.pause();
  ASSERT_TRUE(eventually([&] { return state_.snapshot().paused; }));
  EXPECT_EQ(state_.snapshot().status, "Paused");
  EXPECT_EQ(state_.snapshot().phase, Phase::Downloading);
  const uint64_t kept = std::filesystem::file_size(dir_.path() / "big.part");
  const size_t requests = server_.request_count();
  std::this_thread::sleep_for(300ms);
  // Nothing more is asked for or written while paused.
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "big.part"), kept);
  EXPECT_FALSE(done_);

  control_.set_max_rate(std::nullopt);
  control_.resume();
  ASSERT_TRUE(eventually([&] { return done_.load(); }));
  finish();
  ASSERT_TRUE(status_.ok()) << status_.error();
  EXPECT_EQ(dir_.read("big.pck"), data);
  EXPECT_FALSE(state_.snapshot().paused);
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  // Progress counted every byte once.
  EXPECT_EQ(state_.snapshot().downloaded_bytes, size);
}

TEST_F(Control, FilesThatMayNotBePlacedWaitInTheirPartFiles) {
  // One file fetched, one copied from a verified file with the same bytes.
  const std::string data = generated_bytes(300'000);
  const std::string same = generated_bytes(200'000, 7);
  const FileEntry fetched{"fetched.pck", data.size(), test::sha256_of(data), false};
  const FileEntry copied{"copied.pck", same.size(), test::sha256_of(same), false};
  const FileEntry source{"source.pck", same.size(), test::sha256_of(same), false};
  server_.set(route_of(fetched), {.body = data});
  dir_.write("fetched.pck", "old");
  dir_.write("copied.pck", "old");
  const auto written = dir_.write("source.pck", same);
  cache_.files["source.pck"] = {same.size(), modified_seconds(written), source.sha256};

  control_.set_placement_check([] { return false; });
  ASSERT_TRUE(download_files(client_, server_.url("/"), dir_.path(), {fetched, copied}, cache_,
                             state_, {}, {}, {}, &control_)
                  .ok());
  EXPECT_TRUE(control_.placement_refused());
  EXPECT_EQ(dir_.read("fetched.pck"), "old");
  EXPECT_EQ(dir_.read("copied.pck"), "old");
  EXPECT_EQ(dir_.read("fetched.part"), data);
  EXPECT_EQ(dir_.read("copied.part"), same);

  control_.set_placement_check({});
  ASSERT_TRUE(download_files(client_, server_.url("/"), dir_.path(), {fetched, copied}, cache_,
                             state_, {}, {}, {}, &control_)
                  .ok());
  EXPECT_EQ(dir_.read("fetched.pck"), data);
  EXPECT_EQ(dir_.read("copied.pck"), same);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "fetched.part"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "copied.part"));
  EXPECT_EQ(server_.bytes_sent(route_of(fetched)), data.size());
}

TEST_F(Control, APauseDuringARetrysPauseResumesWithTheRequest) {
  const FileEntry entry{"x.pck", 5, test::sha256_of("xxxxx"), false};
  server_.set(route_of(entry), {.body = "xxxxx", .fail_first = 1, .fail_status = 503});
  start({entry});
  // The 503 is answered and the one-second retry pause begins.
  ASSERT_TRUE(eventually([&] { return server_.request_count() == 1; }));
  control_.pause();
  ASSERT_TRUE(eventually([&] { return state_.snapshot().paused; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_.request_count(), 1u);
  control_.resume();
  ASSERT_TRUE(eventually([&] { return done_.load(); }));
  finish();
  ASSERT_TRUE(status_.ok()) << status_.error();
  EXPECT_EQ(dir_.read("x.pck"), "xxxxx");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(Control, TheSpeedLimitHoldsEveryTransferTogether) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 8; ++i) {
    const std::string data = generated_bytes(1'000'000 + i);
    files.push_back({std::to_string(i) + ".pck", data.size(), test::sha256_of(data), false});
    server_.set(route_of(files.back()), {.body = data});
  }
  constexpr uint64_t kRate = 512 * 1024;
  control_.set_max_rate(kRate);
  const auto started = std::chrono::steady_clock::now();
  start(files);
  std::this_thread::sleep_for(1500ms);
  const uint64_t got = state_.snapshot().downloaded_bytes;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // At most what the limit allows in the time that passed, plus the budget that may gather and
  // what curl had read before the limit stopped it: a slower machine only gets less.
  EXPECT_LE(got, static_cast<uint64_t>(kRate * seconds) + 8 * 65536 + 65536);
  EXPECT_GT(got, 0u);
  // Lifted while it runs: the rest comes at once.
  control_.set_max_rate(std::nullopt);
  ASSERT_TRUE(eventually([&] { return done_.load(); }));
  finish();
  ASSERT_TRUE(status_.ok()) << status_.error();
  for (const FileEntry& file : files) EXPECT_EQ(dir_.read(file.path), generated_bytes(file.size));
}

TEST(SpaceNeeded, CountsWhatIsLeftToWriteBesideTheOldFiles) {
  test::TestFolder dir;
  dir.write("same.pck", std::string(1000, 'o'));     // replaced by 1,500 bytes
  dir.write("shrinks.pck", std::string(5000, 'o'));  // replaced by 2,000 bytes
  dir.write("resumed.part", std::string(700, 'p'));  // 700 of its 1,000 already there
  const std::vector<FileEntry> files = {
      {"same.pck", 1500, "", false},
      {"shrinks.pck", 2000, "", false},
      {"resumed.pck", 1000, "", false},
      {"new/file.pck", 4000, "", false},
  };
  // Growth: 500 + 0 + 300 + 4000; the old files stay beside their new ones until replaced:
  // 1000 and 2000 with two in flight, only the larger with one.
  EXPECT_EQ(space_needed(dir.path(), files, 16), 4800u + 3000u);
  EXPECT_EQ(space_needed(dir.path(), files, 1), 4800u + 2000u);
}

}  // namespace
}  // namespace vantir
