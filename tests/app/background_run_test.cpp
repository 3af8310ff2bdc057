// The background run as the system starts it (VantirLauncher --background, no display) against a
// loopback server: the update without a window, never under the running game, one run per data
// folder, a window taking over its part files, and the registration that follows the install.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/run_lock.h"
#include "platform/running_program.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/release_index.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "worker/background_registration.h"
#include "worker/background_run.h"
#include "worker/data_folder_lock.h"
#include "worker/uninstall.h"
#include "worker/update_fixture.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {
namespace fs = std::filesystem;
using test::eventually;
using test::GameFile;

// A loaded machine may take a while to start a launcher.
constexpr std::chrono::seconds kStartLimit{60};

// A program started for a test and never left behind by one: ended when it goes out of scope.
class Process {
 public:
  Process(const fs::path& program, std::vector<std::string> args,
          const std::map<std::string, std::optional<std::string>>& env_changes)
      : program_(program) {
    std::vector<std::string> env = test::environment_with(env_changes);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  }
  ~Process() { end(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // For the game stand-in: its program shows among the running ones.
  bool seen_running() const {
    return pid_ > 0 &&
           eventually([&] { return platform::program_is_running(program_); }, kStartLimit);
  }
  // The exit status once it has ended by itself; -1 when it did not end normally.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  fs::path program_;
  pid_t pid_ = 0;
};

class BackgroundRun : public ::testing::Test {
 protected:
  BackgroundRun() {
    env_.set("VANTIR_LAUNCHER_DATA", path_to_utf8(data_))
        .set("VANTIR_LAUNCHER_BASE", server_.url("/"))
        .set("XDG_CONFIG_HOME", path_to_utf8(dir_.path() / "config"))
        .set("VANTIR_DESKTOP_DIR", path_to_utf8(dir_.path() / "desktop"))
        .set("VANTIR_START_MENU_DIR", path_to_utf8(dir_.path() / "menu"))
        .clear("DBUS_SESSION_BUS_ADDRESS")
        .clear("XDG_RUNTIME_DIR");
  }

  // A release: the game's program (the stand-in, so that it can run) and its data files.
  std::vector<GameFile> release(const std::string& a, const std::string& b) const {
    return {{"bin/game", test::read_file(VANTIR_RECORD_RUN), true},
            {"data/a.pak", a},
            {"data/b.pak", b}};
  }

  void publish(const std::string& version, const std::vector<GameFile>& files,
               const std::optional<test::LauncherOffer>& launcher = std::nullopt) {
    server_.set("/manifest.json", {.body = test::manifest_json(std::string(kPlatformName), version,
                                                               "bin/game", files, launcher)});
    for (const GameFile& file : files) {
      server_.set(test::rooted({kPlatformName, file.path}), {.body = file.content});
    }
  }

  // Installs the release on the server as the window's first install does, without shortcuts.
  void install() {
    SharedState state;
    RunOptions options;
    options.create_shortcuts = false;
    ASSERT_TRUE(run_update(state, InstallChoice{game_, false, false}, options).ok());
    ASSERT_EQ(state.snapshot().phase, Phase::Ready);
    server_.clear_requests();
  }

  // VantirLauncher --background as the system starts it: no display.
  int background() {
    const test::ChildResult run = test::run_child(
        {VANTIR_LAUNCHER_PATH, "--background"},
        test::environment_with({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}),
        std::chrono::seconds(120));
    EXPECT_EQ(run.error_output, "");
    return run.exit_status;
  }

  std::string log() const { return test::read_file(data_ / "logs" / "launcher.log"); }

  // Body bytes the server has sent for these files, over all requests.
  uint64_t game_bytes_sent(const std::vector<GameFile>& files) const {
    uint64_t sent = 0;
    for (const GameFile& file : files) {
      sent += server_.bytes_sent(test::rooted({kPlatformName, file.path}));
    }
    return sent;
  }

  test::TestFolder dir_;
  test::TestServer server_;
  test::ScopedEnv env_;
  const fs::path data_ = dir_.path() / "data";
  const fs::path game_ = dir_.path() / "Vantir Online";
};

TEST_F(BackgroundRun, UpdatesTheInstalledGameWithoutAWindowAndLeavesTheLauncherAlone) {
  publish("1.0", release("first a", "first b"));
  install();
  const auto next = release("second a", "second b");
  publish(
      "1.1", next,
      test::LauncherOffer{"9.9.9", server_.url("/launcher.bin"), test::sha256_of("new launcher")});
  server_.set("/launcher.bin", {.body = "new launcher"});

  EXPECT_EQ(background(), 0);
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), "second a");
  EXPECT_EQ(test::read_file(game_ / "data" / "b.pak"), "second b");
  // The launcher stays with the window's hand-over.
  for (const auto& request : server_.requests()) EXPECT_NE(request.target, "/launcher.bin");
  EXPECT_NE(log().find("Ready: Vantir Online 1.1 is ready."), std::string::npos) << log();
}

TEST_F(BackgroundRun, FetchesTheReleaseItsManifestPreloadsIntoTheStagingFolder) {
  const auto current = release("first a", "first b");
  publish("1.0", current);
  install();
  // 1.1 pre-loaded: its index names each file's own bytes as an object.
  const auto next = release("second a", "first b");
  ReleaseIndex index;
  for (const GameFile& file : next) {
    const std::string digest = test::sha256_of(file.content);
    index.files[digest].plain = ObjectRef{digest, file.content.size()};
    server_.set("/" + object_path(digest), {.body = file.content});
  }
  const std::string index_text = release_index_json(index);
  server_.set("/" + object_path(test::sha256_of(index_text)), {.body = index_text});
  std::string manifest =
      test::manifest_json(std::string(kPlatformName), "1.0", "bin/game", current);
  manifest.insert(manifest.find("\"launch\""),
                  "\"preload\":{\"version\":\"1.1\",\"index\":{\"sha256\":\"" +
                      test::sha256_of(index_text) + "\",\"size\":" +
                      std::to_string(index_text.size()) + "}},");
  server_.set("/manifest.json", {.body = manifest});

  EXPECT_EQ(background(), 0);
  const fs::path staged = game_ / ".vantir-staging" / "1.1" / test::sha256_of("second a");
  EXPECT_EQ(test::read_file(staged), "second a");
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(staged.parent_path())) {
    files += entry.path().filename() != "verified.json";  // the pre-load's record
  }
  EXPECT_EQ(files, 1u);
  // The game itself stays the current release until its day.
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), "first a");
  EXPECT_NE(log().find("pre-load of 1.1 ended"), std::string::npos) << log();
}

TEST_F(BackgroundRun, EndsAtOnceWithoutAnInstallOrWhileAnotherRunHoldsTheFolder) {
  publish("1.0", release("first a", "first b"));
  // Never installed: nothing is asked of the server and nothing is written.
  EXPECT_EQ(background(), 0);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(data_));

  install();
  publish("1.1", release("second a", "second b"));
  server_.clear_requests();
  {
    auto held = platform::try_lock_run(data_ / kRunLockFile);
    ASSERT_TRUE(held.ok() && held->has_value());
    EXPECT_EQ(background(), 0);
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_NE(log().find("background run: another run holds the data folder"), std::string::npos);
  }
  // Turned off by the player: nothing either.
  LauncherSettings off;
  off.update_in_background = false;
  ASSERT_TRUE(save_launcher_settings(data_, off).ok());
  EXPECT_EQ(background(), 0);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), "first a");
}

TEST_F(BackgroundRun, NeverReplacesAFileOfTheRunningGameAndTheNextRunCompletes) {
  const auto first = release("first a", "first b");
  publish("1.0", first);
  install();
  const std::string dropped = path_to_utf8(game_ / "data" / "b.pak");
  auto next = release(test::noise(300000, 1), "first b");
  next.erase(next.begin() + 2);  // b.pak is dropped by the new release
  next.push_back({"data/c.pak", test::noise(200000, 2)});
  publish("1.1", next);

  const uint64_t installed = game_bytes_sent(next);
  Process game(game_ / "bin" / "game", {}, {{"VANTIR_RECORD_STAY", "600000"}});
  ASSERT_TRUE(game.seen_running());
  // The window refuses before it fetches anything.
  {
    SharedState state;
    RunOptions window;
    window.lock = std::make_shared<DataFolderLock>();
    const Status refused = run_update(state, std::nullopt, window);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kGameRunningText);
    EXPECT_EQ(game_bytes_sent(next), installed);
  }
  // The background run fetches into part files and moves nothing into place.
  EXPECT_EQ(background(), 0);
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), "first a");
  EXPECT_EQ(test::read_file(game_ / "data" / "b.pak"), "first b");
  EXPECT_FALSE(fs::exists(game_ / "data" / "c.pak"));
  EXPECT_EQ(fs::file_size(game_ / "data" / "a.part"), 300000u);
  EXPECT_EQ(fs::file_size(game_ / "data" / "c.part"), 200000u);
  EXPECT_NE(log().find("background run: the game is running"), std::string::npos) << log();
  const uint64_t fetched = game_bytes_sent(next);
  EXPECT_EQ(fetched - installed, 500000u);

  // Once the game has ended, the next run moves them into place without fetching them again.
  game.end();
  ASSERT_TRUE(eventually([&] { return !platform::program_is_running(game_ / "bin" / "game"); },
                         kStartLimit));
  EXPECT_EQ(background(), 0);
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), next[1].content);
  EXPECT_EQ(test::read_file(game_ / "data" / "c.pak"), next[2].content);
  EXPECT_FALSE(fs::exists(game_ / "data" / "b.pak")) << dropped;
  EXPECT_FALSE(fs::exists(game_ / "data" / "a.part"));
  EXPECT_FALSE(fs::exists(game_ / "data" / "c.part"));
  EXPECT_EQ(game_bytes_sent(next), fetched);
}

TEST_F(BackgroundRun, AWindowTakesOverItsPartFilesWithoutFetchingAByteTwice) {
  publish("1.0", release("first a", "first b"));
  install();
  const std::string big = test::noise(6 << 20, 3);
  const auto next = release(big, "first b");
  publish("1.1", next);
  // Slow enough that the window finds it in the middle of the file.
  LauncherSettings slow;
  slow.max_download_rate = 256 * 1024;
  ASSERT_TRUE(save_launcher_settings(data_, slow).ok());

  const fs::path part = game_ / "data" / "a.part";
  Process first(VANTIR_LAUNCHER_PATH, {"--background"},
                {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::file_size(part, error) >= 256 * 1024 && !error;
  }, kStartLimit));

  // A second background run (the timer firing again) ends at once and leaves the first alone.
  EXPECT_EQ(background(), 0);
  EXPECT_NE(log().find("background run: another run holds the data folder"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_ / kStopRequestFile));

  // The window's run: it asks the background run to stop, then continues its part file. The
  // wait is generous: a run at the lowest priority is slow to end on a loaded machine.
  SharedState state;
  RunOptions window;
  window.lock = std::make_shared<DataFolderLock>(std::chrono::seconds(60));
  const Status ran = run_update(state, std::nullopt, window);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(test::read_file(game_ / "data" / "a.pak"), big);

  std::vector<std::string> ranges;
  for (const auto& request : server_.requests()) {
    if (request.target.starts_with(test::rooted({kPlatformName, "data/a.pak"}))) {
      ranges.push_back(request.header("Range"));
    }
  }
  // The background run's request from the start, then the window's from where its part file
  // ended: every byte asked for once.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  ASSERT_TRUE(ranges[1].starts_with("bytes="));
  const uint64_t from = std::stoull(ranges[1].substr(6));
  EXPECT_GE(from, 256u * 1024);
  EXPECT_LT(from, big.size());
  EXPECT_NE(log().find("background run: a window asked it to stop"), std::string::npos);
}

TEST_F(BackgroundRun, RegistrationFollowsTheInstallTheSettingAndTheUninstall) {
  publish("1.0", release("first a", "first b"));
  SharedState state;
  RunOptions window;
  window.create_shortcuts = false;
  window.keep_background_registration = true;
  ASSERT_TRUE(run_update(state, InstallChoice{game_, false, false}, window).ok());
  const fs::path launcher = background_launcher(game_);
  const fs::path entry = dir_.path() / "config" / "autostart" / kAutostartName;
  EXPECT_TRUE(background_run_registered_for(launcher));

  // Off: removed, kept off in the settings, and a later run does not write it again.
  ASSERT_TRUE(set_update_in_background(data_, false).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(load_launcher_settings(data_).update_in_background);
  ASSERT_TRUE(run_update(state, std::nullopt, window).ok());
  EXPECT_FALSE(fs::exists(entry));

  // On again; a registration for a launcher elsewhere (it moved) is written anew by a run.
  ASSERT_TRUE(set_update_in_background(data_, true).ok());
  EXPECT_TRUE(background_run_registered_for(launcher));
  ASSERT_TRUE(register_background_run(dir_.path() / "old place" / "VantirLauncher").ok());
  ASSERT_TRUE(run_update(state, std::nullopt, window).ok());
  EXPECT_TRUE(background_run_registered_for(launcher));

  // The uninstall takes it with the game.
  ASSERT_TRUE(uninstall_game(data_).ok());
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace vantir
