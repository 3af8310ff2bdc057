#include "model/launcher_state.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vantir {
namespace {

TEST(Phase, HeadingsAndNames) {
  const std::tuple<Phase, const char*, const char*> cases[] = {
      {Phase::Checking, "Checking", "Checking for updates"},
      {Phase::Downloading, "Downloading", "Downloading update"},
      {Phase::Ready, "Ready", "Ready to play"},
      {Phase::Failed, "Failed", "Update failed"},
      {Phase::Restarting, "Restarting", "Restarting the launcher"},
      {Phase::ChooseInstallLocation, "ChooseInstallLocation", "Choose where to install"},
  };
  for (const auto& [phase, name, heading] : cases) {
    EXPECT_EQ(phase_name(phase), name);
    EXPECT_EQ(phase_heading(phase), heading);
  }
}

TEST(Phase, HeadingsSayWhatTheRunDoes) {
  const std::tuple<Phase, RunKind, bool, const char*> cases[] = {
      {Phase::Downloading, RunKind::Update, false, "Downloading update"},
      {Phase::Downloading, RunKind::Install, false, "Installing"},
      {Phase::Downloading, RunKind::Repair, false, "Repairing"},
      {Phase::Checking, RunKind::Repair, false, "Repairing"},
      {Phase::Checking, RunKind::Install, false, "Checking for updates"},
      {Phase::Downloading, RunKind::Update, true, "Paused"},
      {Phase::Downloading, RunKind::Install, true, "Paused"},
      {Phase::Downloading, RunKind::Repair, true, "Paused"},
      {Phase::Ready, RunKind::Repair, false, "Ready to play"},
      {Phase::Failed, RunKind::Install, false, "Update failed"},
  };
  for (const auto& [phase, kind, paused, heading] : cases) {
    EXPECT_EQ(status_heading(phase, kind, paused), heading)
        << phase_name(phase) << " " << static_cast<int>(kind) << " " << paused;
  }
}

TEST(LauncherState, InitialValue) {
  const LauncherState state;
  EXPECT_EQ(state.phase, Phase::Checking);
  EXPECT_EQ(phase_heading(state.phase), "Checking for updates");
  EXPECT_EQ(state.kind, RunKind::Update);
  EXPECT_EQ(state.status, "Checking for updates\xE2\x80\xA6");
  EXPECT_TRUE(state.game_version.empty());
  EXPECT_TRUE(state.patch_notes.empty());
  EXPECT_TRUE(state.notice.empty());
  EXPECT_FALSE(state.game_exe.has_value());
  EXPECT_EQ(state.downloaded_bytes + state.total_bytes + state.required_bytes, 0u);
}

TEST(SharedState, ResetAfterFailedRestoresEverything) {
  SharedState shared;
  shared.write([](LauncherState& s) {
    s.phase = Phase::Failed;
    s.status = "Failed to read JSON: x";
    s.game_version = "0.2.1";
    s.patch_notes = {"a", "b"};
    s.notice = "Launcher update skipped: y";
    s.game_exe = "/games/Vantir Online/vantir";
    s.downloaded_bytes = 5;
    s.total_bytes = 9;
    s.required_bytes = 7;
  });
  EXPECT_EQ(shared.snapshot().game_version, "0.2.1");
  shared.reset();
  EXPECT_EQ(shared.snapshot(), LauncherState{});
}

TEST(SharedState, AFailingHolderMakesItUnusableWithoutStoppingAnything) {
  SharedState shared;
  shared.write([](LauncherState& s) { s.status = "before"; });
  shared.write([](LauncherState& s) {
    s.phase = Phase::Downloading;
    throw std::runtime_error("holder failed");
  });
  EXPECT_FALSE(shared.usable());
  EXPECT_EQ(shared.snapshot(), LauncherState{});  // readers see the initial value
  shared.write([](LauncherState& s) { s.status = "dropped"; });
  shared.reset();  // skipped, no crash
  EXPECT_EQ(shared.snapshot(), LauncherState{});
}

// Runs under ThreadSanitizer in CI: a worker writing progress while the window snapshots.
TEST(SharedState, WriterAndReaderRunTogether) {
  auto shared = std::make_shared<SharedState>();
  std::atomic<bool> done{false};
  std::thread writer([shared, &done] {
    for (uint64_t i = 1; i <= 20000; ++i) {
      shared->write([i](LauncherState& s) {
        s.phase = Phase::Downloading;
        s.downloaded_bytes = i;
        s.status = "Downloading file" + std::to_string(i % 10) + "\xE2\x80\xA6";
      });
    }
    done = true;
  });
  uint64_t last = 0;
  while (!done) {
    const auto copy = shared->snapshot();
    ASSERT_GE(copy.downloaded_bytes, last);
    last = copy.downloaded_bytes;
  }
  writer.join();
  EXPECT_EQ(shared->snapshot().downloaded_bytes, 20000u);
}

}  // namespace
}  // namespace vantir
