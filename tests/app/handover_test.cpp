// The self-update as a player meets it: the real launcher under a private X server replaces
// itself with a new build that exits at once, one that hangs, and one that works. In every case
// a launcher that starts is left in the launcher's place.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "worker/update_fixture.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The processes whose program file is `program`: how the test finds the launcher that the
// launcher it started has started in turn.
std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(fs::path("/proc") / name / "exe", error) == program) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  closedir(proc);
  return found;
}

class Handover : public test::SharedDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    test::write_file(launcher_, old_build_);
    fs::permissions(launcher_, fs::perms::owner_all);
    // The game folder is known, so the run goes on to the game files after the self-update.
    fs::create_directories(game_);
    ASSERT_TRUE(save_install_config(data_, game_));
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : processes_running(launcher_)) kill(pid, SIGKILL);
  }

  void publish(const std::string& served, bool offer = true) {
    server_.serve("downloads/VantirLauncher", served);
    std::optional<test::LauncherOffer> launcher;
    if (offer) launcher = test::LauncherOffer{"0.1.6", "downloads/VantirLauncher",
                                              test::sha256_of(served)};
    server_.serve("manifest.json",
                  test::manifest_json(platform_, "0.2.1", "game.bin", files_, launcher));
    server_.serve(platform_ + "/game.bin", files_[0].content);
  }

  pid_t start(const std::string& probe_mode) {
    const auto env = test::environment_with({
        {"DISPLAY", display_->name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (root_.path() / "home").string()},
        {"VANTIR_LAUNCHER_DATA", data_.string()},
        {"VANTIR_LAUNCHER_BASE", server_.base()},
        {"VANTIR_PROBE_START", probe_mode},
    });
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string program = launcher_.string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (root_.path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    started_.push_back(pid);
    return pid;
  }

  static bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  // The new build is swapped back out and the old launcher, still running, has carried on with
  // the game files.
  void expect_old_launcher_carries_on(pid_t old_launcher, std::chrono::seconds limit) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(game_ / "game.bin"); }, limit))
        << test::read_file(root_.path() / "stderr.txt") << " manifest "
        << server_.hits("manifest.json") << " launcher " << server_.hits("downloads/VantirLauncher")
        << " game " << server_.hits(platform_ + "/game.bin") << " running " << running(old_launcher);
    EXPECT_EQ(server_.hits("downloads/VantirLauncher"), 1);
    EXPECT_TRUE(running(old_launcher));
    // Compared as a whole: a diff of two programs would take the test's time.
    EXPECT_TRUE(test::read_file(launcher_) == old_build_);
    EXPECT_FALSE(fs::exists(bin_ / "VantirLauncher.old"));
  }

  const std::string platform_{kPlatformName};
  const std::vector<test::GameFile> files_{{"game.bin", "the game"}};
  const std::string old_build_ = test::read_file(VANTIR_LAUNCHER_PATH);
  test::TempFolder root_;
  const fs::path bin_ = root_.path() / "bin";
  const fs::path launcher_ = bin_ / "VantirLauncher";
  const fs::path data_ = root_.path() / "data";
  const fs::path game_ = root_.path() / "game";
  test::UpdateServer server_;
  std::vector<pid_t> started_;
};

TEST_F(Handover, NewLauncherThatExitsAtOnceIsSwappedBack) {
  publish(test::read_file(VANTIR_LAUNCHER_PROBE));
  const pid_t old_launcher = start("exit");
  expect_old_launcher_carries_on(old_launcher, std::chrono::seconds(60));
}

TEST_F(Handover, NewLauncherThatHangsIsEndedAndSwappedBack) {
  publish(test::read_file(VANTIR_LAUNCHER_PROBE));
  const pid_t old_launcher = start("hang");
  // The old launcher waits its 20 seconds for the first frame before it gives up.
  expect_old_launcher_carries_on(old_launcher, std::chrono::seconds(90));
  // The silent one was ended: only the old launcher runs from the launcher's place (which names
  // its program again once it is back there).
  EXPECT_EQ(processes_running(launcher_), std::vector<pid_t>{old_launcher});
}

TEST_F(Handover, WorkingNewLauncherTakesOverAndRemovesTheOldOne) {
  // The same program with a digest of its own; once it is fetched the manifest stops offering
  // it, so the new launcher does not replace itself again.
  const std::string new_build = old_build_ + "\nnew launcher build\n";
  publish(new_build);
  const pid_t old_launcher = start("");
  ASSERT_TRUE(wait_until([&] { return server_.hits("downloads/VantirLauncher") > 0; },
                         std::chrono::seconds(60)));
  publish(new_build, /*offer=*/false);

  // The old launcher exits only after the new one has shown its window, and the new one then
  // deletes the launcher that was set aside.
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(old_launcher, &status, WNOHANG) == old_launcher; },
                         std::chrono::seconds(60)));
  started_.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(processes_running(launcher_).size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(bin_ / "VantirLauncher.old"); },
                         std::chrono::seconds(20)));
  EXPECT_TRUE(test::read_file(launcher_) == new_build);
  EXPECT_TRUE(wait_until([&] { return fs::exists(game_ / "game.bin"); }, std::chrono::seconds(60)));
}

// A launcher that cannot open its window while the one it replaced is still beside it (say at
// the next start, on a display it cannot use) puts that one back.
TEST_F(Handover, LauncherWithoutAWindowRestoresTheOneItReplaced) {
  const std::string new_build = old_build_ + "\nnew launcher build\n";
  test::write_file(bin_ / "VantirLauncher.old", "the previous launcher");
  test::write_file(launcher_, new_build);
  fs::permissions(launcher_, fs::perms::owner_all);
  const auto env = test::environment_with({{"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"VANTIR_LAUNCHER_DATA", data_.string()},
                                           {"VANTIR_LAUNCHER_BASE", "http://127.0.0.1:9/"}});
  const test::ChildResult run = test::run_child({launcher_.string()}, env);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.error_output.starts_with("Error: ")) << run.error_output;
  EXPECT_EQ(test::read_file(launcher_), "the previous launcher");
  EXPECT_FALSE(fs::exists(bin_ / "VantirLauncher.old"));
}

}  // namespace
}  // namespace vantir
