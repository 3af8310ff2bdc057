// Whole update runs against a loopback server, in fresh data and game folders.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "model/size_text.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/worker_wait.h"
#include "base/unicode.h"
#include "update/download.h"
#include "update/local_records.h"
#include "update/manifest.h"
#include "worker/update_fixture.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::GameFile;

class WholeRun : public testing::Test {
 protected:
  WholeRun() {
    env_.set("VANTIR_LAUNCHER_BASE", server_.base())
        .set("VANTIR_LAUNCHER_DATA", data_.string())
        .clear("LOCALAPPDATA");
    server_.serve_build(platform_, manifest(), files_);
  }

  std::string manifest() const {
    return test::manifest_json(platform_, "0.2.1", "bin/game", files_);
  }

  LauncherState run(std::optional<InstallChoice> choice = std::nullopt) {
    SharedState state;
    run_worker(state, std::move(choice));
    return state.snapshot();
  }

  InstallChoice choice_of(const fs::path& dir) { return InstallChoice{dir, false, false}; }

  int file_requests() const {
    int total = 0;
    for (const auto& file : files_) total += server_.hits(platform_ + "/" + file.path);
    return total;
  }

  const std::string platform_{kPlatformName};
  const std::vector<GameFile> files_{{"bin/game", test::filler(150000, 1)},
                                     {"data/pack.dat", test::filler(70000, 2)},
                                     {"readme.txt", "Vantir Online\n"}};
  test::TempFolder root_;
  const fs::path data_ = root_.path() / "data";
  test::UpdateServer server_;
  test::ScopedEnv env_;
};

TEST_F(WholeRun, FirstRunAsksForTheFolderAndWritesNothingButTheLog) {
  const LauncherState state = run();
  const uint64_t whole = 150000 + 70000 + 14;
  EXPECT_EQ(state.phase, Phase::ChooseInstallLocation);
  EXPECT_EQ(state.required_bytes, whole);
  EXPECT_EQ(state.status, "Vantir Online needs " + format_size(whole) + " of free space.");
  EXPECT_EQ(state.game_version, "0.2.1");
  EXPECT_EQ(state.patch_notes, (std::vector<std::string>{"First line", "Second line"}));
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(data_)) written.push_back(entry.path());
  EXPECT_EQ(written, (std::vector<fs::path>{data_ / "logs", data_ / "logs" / "launcher.log"}));
  EXPECT_EQ(file_requests(), 0);
}

TEST_F(WholeRun, TheLogTellsEachRunItsRequestsAndItsFailure) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  // One refusal that a retry gets past; in the next run, a file that is not there at all.
  server_.serve(platform_ + "/readme.txt", files_[2].content, {.fail_first = 1});
  ASSERT_EQ(run(choice_of(game)).phase, Phase::Ready);
  fs::remove(game / "data" / "pack.dat");
  server_.serve(platform_ + "/data/pack.dat", "", 404);
  const LauncherState state = run();
  ASSERT_EQ(state.phase, Phase::Failed);

  std::ifstream in(data_ / "logs" / "launcher.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const std::string files = server_.base() + platform_ + "/";
  for (const std::string& expected :
       {"run started: launcher " + std::string(kLauncherVersion) + " on " + platform_ +
            ", manifest " + server_.base() + "manifest.json",
        std::string("manifest: game 0.2.1"),
        "request " + files + "readme.txt?h=", std::string("status code 503; retrying in 1 s"),
        std::string("run ended after "), std::string("Ready: Vantir Online 0.2.1 is ready."),
        "request " + files + "data/pack.dat?h=", "Failed: " + state.status}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  // The data folder is named only as "{data}", never by its path.
  EXPECT_EQ(log.find(data_.string()), std::string::npos) << log;
}

TEST_F(WholeRun, ALogThatCannotBeWrittenDoesNotStopTheRun) {
  test::write_file(data_ / "logs", "a file where the log folder goes");
  const LauncherState state = run(choice_of(root_.path() / "game"));
  EXPECT_EQ(state.phase, Phase::Ready) << state.status;
}

TEST_F(WholeRun, InstallThenUpToDateThenRepairs) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  LauncherState state = run(choice_of(game));
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.status, "Vantir Online 0.2.1 is ready.");
  EXPECT_EQ(state.game_exe, game / "bin" / "game");
  EXPECT_EQ(state.total_bytes, 150000u + 70000u + 14u);
  EXPECT_EQ(state.downloaded_bytes, state.total_bytes);
  for (const auto& file : files_) EXPECT_EQ(test::read_file(game / file.path), file.content);
  EXPECT_EQ(load_install_config(data_), game);
  EXPECT_TRUE(fs::exists(data_ / "verified.json"));
  // Both shortcut choices clear: no launcher copy either.
  EXPECT_FALSE(fs::exists(game / "VantirLauncher"));
  EXPECT_EQ(file_requests(), 3);

  // Up to date: nothing fetched, the download phase never starts.
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.total_bytes, 0u);
  EXPECT_EQ(state.downloaded_bytes, 0u);
  EXPECT_EQ(file_requests(), 3);

  // A damaged file is fetched again.
  test::write_file(game / "data/pack.dat", "broken");
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.total_bytes, 70000u);
  EXPECT_EQ(test::read_file(game / "data/pack.dat"), files_[1].content);
  EXPECT_EQ(file_requests(), 4);

  // A touched file is hashed again (the cache learns its new time) but not fetched.
  const auto touched = fs::last_write_time(game / "readme.txt") - std::chrono::hours(30);
  fs::last_write_time(game / "readme.txt", touched);
  state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(file_requests(), 4);
  const auto cache = load_verified_cache(data_);
  ASSERT_TRUE(cache.files.count("readme.txt"));
  EXPECT_EQ(cache.files.at("readme.txt").modified, modified_seconds(game / "readme.txt"));
}

TEST_F(WholeRun, AdoptsTheLegacyGameFolder) {
  fs::create_directories(data_ / "game");
  const LauncherState state = run();
  ASSERT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_EQ(state.game_exe, data_ / "game" / "bin" / "game");
  EXPECT_EQ(load_install_config(data_), data_ / "game");
  EXPECT_EQ(test::read_file(data_ / "game" / "readme.txt"), files_[2].content);
}

TEST_F(WholeRun, AsksAgainWhenTheRecordedFolderIsGone) {
  fs::create_directories(data_ / "game");
  ASSERT_TRUE(save_install_config(data_, root_.path() / "gone"));
  EXPECT_EQ(run().phase, Phase::ChooseInstallLocation);
  EXPECT_EQ(file_requests(), 0);

  // A record that does not parse counts as missing: the legacy folder is adopted.
  test::write_file(data_ / "install.json", "{not json");
  EXPECT_EQ(run().phase, Phase::Ready);
}

TEST_F(WholeRun, FailuresEndTheRunWithTheirTexts) {
  const std::vector<GameFile> escaping{{"../outside.txt", "x"}};
  enum Choice { kNone, kGoodFolder, kFileAsFolder };
  struct Case {
    const char* name;
    std::string base;  // empty: the fixture's server
    std::optional<std::pair<std::string, int>> manifest;
    Choice choice;
    std::string prefix;
    bool keeps_version;
    bool bad_launch = false;  // found after the news, before the choice is carried out
  };
  const std::vector<Case> cases = {
      {"server down", test::closed_base(), std::nullopt, kGoodFolder,
       "Cannot reach the update server: ", false},
      {"manifest 404", "", std::pair{std::string("gone"), 404}, kGoodFolder,
       "Cannot reach the update server: ", false},
      {"invalid JSON", "", std::pair{std::string("{\"version\": "), 200}, kGoodFolder,
       "Bad update information: Failed to read JSON: ", false},
      {"no build", "", std::pair{test::manifest_json("amiga", "0.2.1", "game", files_), 200},
       kGoodFolder, "No game build for " + platform_ + " yet.", false},
      {"unsafe launch", "",
       std::pair{test::manifest_json(platform_, "0.2.1", "../../usr/bin/env", files_), 200},
       kGoodFolder, "Unsafe path in update: ../../usr/bin/env", true, true},
      {"absolute launch", "",
       std::pair{test::manifest_json(platform_, "0.2.1", "/usr/bin/env", files_), 200}, kGoodFolder,
       "Unsafe path in update: /usr/bin/env", true, true},
      {"unsafe file", "", std::pair{test::manifest_json(platform_, "0.2.1", "game", escaping), 200},
       kGoodFolder, "Unsafe path in update: ../outside.txt", true},
      {"folder cannot be made", "", std::nullopt, kFileAsFolder, "cannot create ", true},
  };
  test::write_file(root_.path() / "a-file", "x");
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_.path() / ("data-" + std::to_string(++number));
    const fs::path game = root_.path() / ("game-" + std::to_string(number)) / "nested";
    test::UpdateServer server;
    test::ScopedEnv env;
    env.set("VANTIR_LAUNCHER_BASE", c.base.empty() ? server.base() : c.base)
        .set("VANTIR_LAUNCHER_DATA", data.string());
    server.serve_build(platform_, manifest(), files_);
    if (c.manifest) server.serve("manifest.json", c.manifest->first, c.manifest->second);

    const LauncherState state =
        run(choice_of(c.choice == kGoodFolder ? game : root_.path() / "a-file" / "game"));
    EXPECT_EQ(state.phase, Phase::Failed);
    EXPECT_EQ(state.status.rfind(c.prefix, 0), 0u) << state.status;
    EXPECT_EQ(state.game_version, c.keeps_version ? "0.2.1" : "");
    EXPECT_EQ(state.patch_notes.empty(), !c.keeps_version);
    EXPECT_FALSE(fs::exists(root_.path() / "outside.txt"));
    EXPECT_FALSE(fs::exists(root_.path() / ("game-" + std::to_string(number)) / "outside.txt"));
    // Failures before the choice is carried out leave no folder and no record behind.
    EXPECT_EQ(fs::exists(data / "install.json"),
              c.keeps_version && c.choice == kGoodFolder && !c.bad_launch);
  }
}

TEST_F(WholeRun, AReleasePublishedDuringTheDownloadIsReadAgainAndInstalled) {
  // A site without objects: the plain path changes as soon as the next release is published,
  // here between the manifest and the file's request.
  const std::vector<GameFile> next{files_[0], {"data/pack.dat", test::filler(70000, 9)}, files_[2]};
  const std::string next_manifest = test::manifest_json(platform_, "0.2.2", "bin/game", next);
  struct Case {
    const char* name;
    bool manifest_changes;  // false: a server whose file never matches its own manifest
    Phase phase;
    std::string status;
    int pack_requests;  // the same manifest read again fetches nothing again
  };
  const fs::path game = root_.path() / "game";
  const Case cases[] = {
      {"published", true, Phase::Ready, "Vantir Online 0.2.2 is ready.", 2},
      {"server inconsistent", false, Phase::Failed,
       server_copy_differs_text(path_to_utf8(game / "data/pack.dat")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(game);
    server_.serve_build(platform_, manifest(), files_);
    server_.serve(platform_ + "/data/pack.dat", next[1].content);
    RunOptions options;
    options.on_status = [&](const std::string& line) {
      if (c.manifest_changes && line == "Downloading data/pack.dat\u2026") {
        server_.serve("manifest.json", next_manifest);
      }
    };
    const int pack_before = server_.hits(platform_ + "/data/pack.dat");
    SharedState state;
    run_worker(state, choice_of(game), options);
    const LauncherState end = state.snapshot();
    EXPECT_EQ(server_.hits(platform_ + "/data/pack.dat") - pack_before, c.pack_requests);
    EXPECT_EQ(end.phase, c.phase);
    EXPECT_EQ(end.status, c.status);
    // Nothing blames the player's disk for what the server did.
    EXPECT_EQ(end.status.find("damaged"), std::string::npos);
    if (c.phase == Phase::Ready) {
      for (const auto& file : next) EXPECT_EQ(test::read_file(game / file.path), file.content);
    }
  }
}

TEST_F(WholeRun, WithoutTheServerOffersTheKeptReleaseWhileItsFilesAreIntact) {
  const fs::path game = root_.path() / "Games" / "Vantir Online";
  ASSERT_EQ(run(choice_of(game)).phase, Phase::Ready);
  EXPECT_EQ(test::read_file(data_ / "kept_manifest.json"), manifest());
  const int fetched = file_requests();

  struct Case {
    const char* name;
    bool server_down;  // else the manifest is answered with `status`
    int status;
    bool damage_a_file;
    bool offered;
  };
  // The damaged file goes last: it stays damaged.
  const Case cases[] = {
      {"connection refused", true, 0, false, true},
      {"503", false, 503, false, true},
      {"500", false, 500, false, true},
      {"404", false, 404, false, false},
      {"a kept file damaged", true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("VANTIR_LAUNCHER_BASE", c.server_down ? test::closed_base() : server_.base());
    if (!c.server_down) server_.serve("manifest.json", "down for maintenance", c.status);
    if (c.damage_a_file) test::write_file(game / "data/pack.dat", "broken");

    const LauncherState state = run();
    if (!c.offered) {
      EXPECT_EQ(state.phase, Phase::Failed);
      EXPECT_EQ(state.status.rfind("Cannot reach the update server: ", 0), 0u) << state.status;
      EXPECT_EQ(state.game_version, "");
      EXPECT_TRUE(state.patch_notes.empty());
      EXPECT_EQ(state.notice, "");
      EXPECT_FALSE(state.offline);
      continue;
    }
    ASSERT_EQ(state.phase, Phase::Ready) << state.status;
    EXPECT_EQ(state.status, "Vantir Online 0.2.1 is ready.");
    EXPECT_EQ(state.notice,
              "Could not check for updates; you can play the version you have (0.2.1).");
    EXPECT_EQ(state.game_version, "0.2.1");
    EXPECT_EQ(state.patch_notes, (std::vector<std::string>{"First line", "Second line"}));
    EXPECT_EQ(state.game_exe, game / "bin" / "game");
    EXPECT_TRUE(state.offline);
  }
  EXPECT_EQ(file_requests(), fetched);
}

TEST(StartWorker, RemovesTheSetAsideLauncherAndReportsFailureFromTheThread) {
  test::ScopedEnv env;
  env.set("VANTIR_LAUNCHER_BASE", test::closed_base());
  auto running = platform::running_executable();
  ASSERT_TRUE(running);
  const fs::path old_launcher = fs::path(*running).replace_extension("old");
  test::write_file(old_launcher, "previous launcher");

  auto state = std::make_shared<SharedState>();
  start_worker(state, std::nullopt);
  EXPECT_FALSE(fs::exists(old_launcher));
  ASSERT_TRUE(test::wait_for_workers(state));
  const LauncherState final_state = state->snapshot();
  EXPECT_EQ(final_state.phase, Phase::Failed);
  EXPECT_EQ(final_state.status.rfind("Cannot reach the update server: ", 0), 0u);
}

TEST(MakeInstallChoice, TrimsUnicodeWhiteSpaceOnly) {
  const InstallChoice choice =
      make_install_choice("\u3000 \t/games/Vantir Online \u00A0\n", true, false);
  EXPECT_EQ(choice.game_dir, fs::path("/games/Vantir Online"));
  EXPECT_TRUE(choice.desktop_shortcut);
  EXPECT_FALSE(choice.start_menu_shortcut);
}

}  // namespace
}  // namespace vantir
