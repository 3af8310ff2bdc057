// What a run that nobody waits for needs from the system: one run at a time per data folder, the
// game's process found by its program file, and the lowest priority.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/background_priority.h"
#include "platform/run_lock.h"
#include "platform/running_program.h"
#include "platform/spawn.h"
#include "support/test_folder.h"

namespace vantir::platform {
namespace {
namespace fs = std::filesystem;

TEST(RunLock, OneHolderAtATimeAndFreedWithItsHolder) {
  test::TestFolder dir;
  const fs::path file = dir.path() / "run.lock";
  auto first = try_lock_run(file);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());

  // A second open of the same file, as another run would make, does not get it.
  auto second = try_lock_run(file);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());

  // Moved, it is still held; dropped, it is free.
  RunLock moved = std::move(**first);
  EXPECT_FALSE(try_lock_run(file)->has_value());
  moved = RunLock();
  auto third = try_lock_run(file);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->has_value());

  // A folder that is not there is an error, not a free lock.
  EXPECT_FALSE(try_lock_run(dir.path() / "missing" / "run.lock").ok());
}

TEST(RunningProgram, FoundByItsProgramFileWhileItRuns) {
  test::TestFolder dir;
#ifdef _WIN32
  const fs::path game = dir.path() / "VantirOnline.exe";
#else
  const fs::path game = dir.path() / "VantirOnline";
#endif
  fs::copy_file(VANTIR_RECORD_RUN, game);
  EXPECT_FALSE(program_is_running(game));

  SpawnOptions start;
  start.program = game;
  start.extra_env = {{"VANTIR_RECORD_STAY", "3000"}};
  ASSERT_TRUE(spawn_detached(start).ok());
  const auto until = [&](bool running) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program_is_running(game) != running && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return program_is_running(game) == running;
  };
  EXPECT_TRUE(until(true));
  // Another program file of the same name elsewhere is not the game.
  EXPECT_FALSE(program_is_running(dir.path() / "other" / game.filename()));
  // The path as written differently still names it.
  EXPECT_TRUE(program_is_running(dir.path() / "." / game.filename()));
  EXPECT_TRUE(until(false));
}

#ifndef _WIN32
TEST(BackgroundPriority, NiceNineteenAndIdleDiskClass) {
  // In a child, so the test process keeps its own priority.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!enter_background_priority().ok()) ::_exit(1);
    errno = 0;
    if (::getpriority(PRIO_PROCESS, 0) != 19 || errno != 0) ::_exit(2);
    const long io = ::syscall(SYS_ioprio_get, 1, 0);
    ::_exit(io >= 0 && (io >> 13) == 3 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace vantir::platform
