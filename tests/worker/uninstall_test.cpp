// Uninstalling a real install: the launcher's files go, the player's files and whatever links
// point to stay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/scoped_env.h"
#include "support/worker_wait.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "worker/probe_run.h"
#include "worker/uninstall.h"
#include "worker/update_worker.h"

#ifndef _WIN32
namespace vantir {
namespace {

namespace fs = std::filesystem;

class Uninstall : public testing::Test {
 protected:
  Uninstall() {
    server_.serve_build(platform_, test::manifest_json(platform_, "0.2.1", "bin/game", files_),
                        files_);
    fs::create_directories(desktop_);
    fs::create_directories(programs_);
    env_.set("VANTIR_LAUNCHER_BASE", server_.base())
        .set("VANTIR_LAUNCHER_DATA", data_.string())
        .set("VANTIR_DESKTOP_DIR", desktop_.string())
        .set("VANTIR_START_MENU_DIR", programs_.string());
  }

  // The install as a player makes it: the stand-in launcher copies itself into the game folder
  // and makes both shortcuts.
  void install_with_shortcuts() {
    const fs::path running = root_.path() / "downloads" / "VantirLauncher";
    test::install_probe(running);
    const auto result =
        test::run_probe(running, {"run", "--install", game_.string(), "--shortcuts"},
                        {{"VANTIR_LAUNCHER_BASE", server_.base()},
                         {"VANTIR_LAUNCHER_DATA", data_.string()},
                         {"VANTIR_DESKTOP_DIR", desktop_.string()},
                         {"VANTIR_START_MENU_DIR", programs_.string()}});
    ASSERT_EQ(result.lines[0], "Ready") << result.lines[1];
    ASSERT_TRUE(fs::exists(game_ / "VantirLauncher"));
  }

  void install_without_shortcuts() {
    SharedState state;
    run_worker(state, InstallChoice{game_, false, false});
    ASSERT_EQ(state.snapshot().phase, Phase::Ready) << state.snapshot().status;
  }

  static void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  const std::string platform_{kPlatformName};
  const std::vector<test::GameFile> files_{{"bin/game", test::filler(5000, 1), true},
                                           {"data/pack.dat", test::filler(7000, 2)},
                                           {"readme.txt", "Vantir Online\n"}};
  test::TempFolder root_;
  const fs::path data_ = root_.path() / "data";
  const fs::path game_ = root_.path() / "Games" / "Vantir Online";
  const fs::path desktop_ = root_.path() / "desktop";
  const fs::path programs_ = root_.path() / "programs";
  const fs::path outside_ = root_.path() / "outside";
  test::UpdateServer server_;
  test::ScopedEnv env_;
};

TEST_F(Uninstall, RemovesTheLaunchersFilesAndKeepsThePlayers) {
  install_with_shortcuts();
  EXPECT_EQ(installed_game_folder(data_), game_);
  test::write_file(game_ / "saves" / "slot1.sav", "the player's save");
  test::write_file(game_ / "data" / "mods" / "mine" / "my.mod", "a mod");
  test::write_file(game_ / "screenshot.png", "a picture");
  test::write_file(outside_ / "notes.txt", "outside");
  link(outside_ / "notes.txt", game_ / "notes-link");

  auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  // The three game files, the launcher copy and its icon.
  EXPECT_EQ(report->removed_files, 5u);
  EXPECT_EQ(report->kept, (std::vector<fs::path>{"data/mods/mine/my.mod", "notes-link",
                                                 "saves/slot1.sav", "screenshot.png"}));

  for (const auto& file : files_) EXPECT_FALSE(fs::exists(game_ / file.path)) << file.path;
  EXPECT_FALSE(fs::exists(game_ / "VantirLauncher"));
  EXPECT_FALSE(fs::exists(game_ / "VantirLauncher.png"));
  EXPECT_FALSE(fs::exists(game_ / "bin"));  // emptied, so gone
  EXPECT_EQ(test::read_file(game_ / "saves" / "slot1.sav"), "the player's save");
  EXPECT_EQ(test::read_file(game_ / "data" / "mods" / "mine" / "my.mod"), "a mod");
  EXPECT_EQ(test::read_file(game_ / "screenshot.png"), "a picture");
  EXPECT_TRUE(fs::is_symlink(game_ / "notes-link"));
  EXPECT_EQ(test::read_file(outside_ / "notes.txt"), "outside");

  EXPECT_FALSE(fs::exists(desktop_ / "Vantir Online.desktop"));
  EXPECT_FALSE(fs::exists(programs_ / "Vantir Online.desktop"));
  for (const char* record : {"install.json", "verified.json", "kept_manifest.json"}) {
    EXPECT_FALSE(fs::exists(data_ / record)) << record;
  }
  EXPECT_FALSE(installed_game_folder(data_));
  EXPECT_FALSE(fs::exists(data_));  // the log went too, leaving it empty
  // Nothing left to uninstall.
  const auto again = uninstall_game(data_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Vantir Online is not installed.");
}

TEST_F(Uninstall, TheConfirmationShowsTheInstalledRelease) {
  install_without_shortcuts();
  const LauncherState shown = installed_state(data_);
  EXPECT_EQ(shown.game_version, "0.2.1");
  EXPECT_EQ(shown.patch_notes, (std::vector<std::string>{"First line", "Second line"}));
  EXPECT_EQ(shown.status, "Vantir Online 0.2.1 is installed.");
}

TEST_F(Uninstall, NeverFollowsALink) {
  install_without_shortcuts();
  // A game file replaced by a link to a file elsewhere, and a game folder by a link to a folder
  // elsewhere holding a file of the same name.
  test::write_file(outside_ / "readme.txt", "someone else's readme");
  fs::remove(game_ / "readme.txt");
  link(outside_ / "readme.txt", game_ / "readme.txt");
  test::write_file(outside_ / "elsewhere" / "pack.dat", "someone else's pack");
  fs::remove_all(game_ / "data");
  link(outside_ / "elsewhere", game_ / "data");

  auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->removed_files, 2u);  // bin/game and the link at readme.txt
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / "readme.txt")));
  EXPECT_EQ(test::read_file(outside_ / "readme.txt"), "someone else's readme");
  EXPECT_TRUE(fs::is_symlink(game_ / "data"));
  EXPECT_EQ(test::read_file(outside_ / "elsewhere" / "pack.dat"), "someone else's pack");
  EXPECT_EQ(report->kept, std::vector<fs::path>{"data"});
}

TEST_F(Uninstall, AnEmptiedGameFolderGoesAndAFolderAtAFilesNameStays) {
  install_without_shortcuts();
  auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->kept.empty());
  EXPECT_FALSE(fs::exists(game_));
  EXPECT_TRUE(fs::exists(game_.parent_path()));  // the player's folder around it

  // A folder standing where a game file was is the player's.
  install_without_shortcuts();
  fs::remove(game_ / "readme.txt");
  test::write_file(game_ / "readme.txt" / "inside.txt", "a folder now");
  report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->kept, std::vector<fs::path>{"readme.txt/inside.txt"});
}

TEST_F(Uninstall, AFirstInstallStoppedHalfWayGoesWhole) {
  // A release with one large file, held to a slow rate so the install is caught half-way.
  std::vector<test::GameFile> files = files_;
  files.push_back({"data/world.pak", test::filler(3'000'000, 3)});
  server_.serve_build(platform_, test::manifest_json(platform_, "0.2.1", "bin/game", files), files);
  auto state = std::make_shared<SharedState>();
  auto control = std::make_shared<TransferControl>();
  control->set_max_rate(400'000);
  RunOptions options;
  options.control = control;
  start_worker(state, InstallChoice{game_, false, false}, options);
  const auto caught = [&] {
    for (int i = 0; i < 2000; ++i) {
      const LauncherState now = state->snapshot();
      if (now.phase == Phase::Downloading && now.downloaded_bytes > 600'000 &&
          fs::exists(game_ / "readme.txt")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(caught());
  // Paused first, as a player may; the stop ends the run all the same.
  control->pause();
  control->stop();
  ASSERT_TRUE(test::wait_for_workers(state));
  EXPECT_EQ(state->snapshot().phase, Phase::Failed);
  EXPECT_EQ(state->snapshot().status, kDownloadStoppedText);
  ASSERT_TRUE(fs::exists(game_ / "data" / "world.part"));
  EXPECT_FALSE(fs::exists(data_ / "kept_manifest.json"));
  test::write_file(game_ / "saves" / "slot1.sav", "the player's save");
  // Behind the confirmation: no release was kept, so no version and no news.
  const LauncherState shown = installed_state(data_);
  EXPECT_EQ(shown.game_version, "");
  EXPECT_TRUE(shown.patch_notes.empty());
  EXPECT_EQ(shown.status, "Vantir Online is not completely installed.");

  auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->kept, std::vector<fs::path>{"saves/slot1.sav"});
  EXPECT_FALSE(fs::exists(game_ / "data"));
  EXPECT_FALSE(fs::exists(game_ / "bin"));
  EXPECT_FALSE(fs::exists(game_ / "readme.txt"));
  EXPECT_FALSE(installed_game_folder(data_));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(Uninstall, AnUpdateStoppedAfterPlacingFilesGoesWhole) {
  install_without_shortcuts();
  // The next release changes a file at a path the kept release lists and adds two: one comes,
  // the other is refused late, so the run ends after placing files and before keeping it.
  std::vector<test::GameFile> next = files_;
  next[1].content = test::filler(7000, 9);
  next.push_back({"new/placed.dat", "placed"});
  next.push_back({"new/deeper/missing.dat", "missing"});
  server_.serve_build(platform_, test::manifest_json(platform_, "0.2.2", "bin/game", next), next);
  server_.serve(platform_ + "/new/deeper/missing.dat", "gone",
                test::Route{.status = 404, .delay = std::chrono::seconds(2)});
  SharedState state;
  run_worker(state, std::nullopt);
  ASSERT_EQ(state.snapshot().phase, Phase::Failed);
  ASSERT_EQ(test::read_file(game_ / "new" / "placed.dat"), "placed");
  ASSERT_EQ(test::read_file(game_ / "data" / "pack.dat"), next[1].content);
  test::write_file(game_ / "saves" / "slot1.sav", "the player's save");

  auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->kept, std::vector<fs::path>{"saves/slot1.sav"});
  for (const char* gone : {"new", "data", "bin", "readme.txt"}) {
    EXPECT_FALSE(fs::exists(game_ / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace vantir
#endif
