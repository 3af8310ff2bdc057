// Pre-loads end to end: releases published with vantirctl's publish into a site that a loopback
// server serves, and whole launcher runs against it. The next release is fetched into the staging
// folder once Ready; the day it goes live costs no game byte; a withdrawn pre-load goes.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "fetch/staging.h"
#include "platform/file.h"
#include "release/manifest.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "support/test_server.h"
#include "tools/publish.h"
#include "worker/uninstall.h"
#include "worker/update_worker.h"

namespace vantir::tools {
namespace {

namespace fs = std::filesystem;
using test::noise;
using test::sha256_of;

using Release = std::map<std::string, std::string>;  // path to content

class Preload : public ::testing::Test {
 protected:
  Preload() {
    fs::create_directories(site_);
    server_.serve_folder(site_);
    env_.set("VANTIR_LAUNCHER_DATA", path_to_utf8(data_))
        .set("VANTIR_LAUNCHER_BASE", server_.url("/"))
        .set("XDG_CONFIG_HOME", path_to_utf8(folder_.path() / "config"))
        .set("VANTIR_DESKTOP_DIR", path_to_utf8(folder_.path() / "desktop"))
        .set("VANTIR_START_MENU_DIR", path_to_utf8(folder_.path() / "menu"))
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
        .set("XDG_RUNTIME_DIR", std::nullopt);
  }

  Result<PublishSummary> publish(const std::string& version, const Release& files,
                                 bool preload = false, const std::string& live_at = {}) {
    const fs::path source = folder_.path() / "source" / version;
    fs::remove_all(source);
    for (const auto& [path, content] : files) folder_.write("source/" + version + "/" + path, content);
    PublishOptions options;
    options.game_dir = source;
    options.site = site_;
    options.version = version;
    options.launch = "game.bin";
    options.exec_globs = {"game.bin"};
    options.preload = preload;
    options.live_at = live_at;
    return publish_release(options);
  }

  PlatformBuild site_build() {
    auto manifest = parse_manifest(folder_.read("site/manifest.json"));
    EXPECT_TRUE(manifest.ok());
    return *select_platform_build(*manifest);
  }

  // A whole run as the window makes it, pre-load included; the first one installs.
  LauncherState run(bool install = false) {
    SharedState state;
    RunOptions options;
    options.create_shortcuts = false;
    options.preload = true;
    std::optional<InstallChoice> choice;
    if (install) choice = InstallChoice{game_, false, false};
    const Status ran = run_update(state, choice, options);
    EXPECT_TRUE(ran.ok()) << ran.error();
    return state.snapshot();
  }

  // The names in the staging folder of `version`, each checked against its content.
  std::set<std::string> staged(const std::string& version) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(staging_folder(game_) / version, error), end;
         !error && it != end; it.increment(error)) {
      const std::string name = path_to_utf8(it->path().filename());
      if (name == "verified.json") continue;  // the pre-load's record of what it checked
      names.insert(name);
      EXPECT_EQ(sha256_of(folder_.read("game/.vantir-staging/" + version + "/" + name)), name);
    }
    return names;
  }

  // Requests for anything but the manifest and its signature statement.
  std::vector<std::string> game_requests() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
      if (request.target != "/manifest.json" && !request.target.starts_with("/signatures/")) {
        targets.push_back(request.target);
      }
    }
    return targets;
  }

  void expect_installed(const Release& files) {
    for (const auto& [path, content] : files) {
      EXPECT_EQ(folder_.read("game/" + path), content) << path;
    }
  }

  test::TestFolder folder_;
  const fs::path site_ = folder_.path() / "site";
  const fs::path data_ = folder_.path() / "data";
  const fs::path game_ = folder_.path() / "game";
  test::TestServer server_;
  test::ScopedEnv env_;
};

const Release kFirst = {{"game.bin", noise(40'000, 1)},
                        {"data/same.pak", noise(200'000, 2)},
                        {"data/changed.pak", noise(300'000, 3)},
                        {"data/gone.pak", noise(50'000, 4)}};

Release second() {
  Release files = kFirst;
  files.erase("data/gone.pak");
  files["data/changed.pak"] = noise(300'000, 5);
  files["data/new.pak"] = noise(120'000, 6);
  // The same bytes under two names: staged once.
  files["data/copy.pak"] = files["data/new.pak"];
  return files;
}

TEST_F(Preload, IsStagedAheadAndTheDayItGoesLiveCostsNoGameByte) {
  ASSERT_TRUE(publish("1.0", kFirst).ok());
  EXPECT_EQ(run(true).phase, Phase::Ready);
  const Release next = second();
  const auto preloaded = publish("2.0", next, true, "2027-01-10T18:00:00Z");
  ASSERT_TRUE(preloaded.ok()) << preloaded.error();
  {
    const PlatformBuild current = site_build();
    ASSERT_TRUE(current.preload.has_value());
    EXPECT_EQ(current.preload->version, "2.0");
    EXPECT_EQ(current.preload->live_at, "2027-01-10T18:00:00Z");
    // The current release's plain files stay its own: launchers without objects read them.
    EXPECT_EQ(folder_.read("site/" + std::string(kPlatformName) + "/data/changed.pak"),
              kFirst.at("data/changed.pak"));
  }

  const LauncherState ready = run();
  EXPECT_EQ(ready.phase, Phase::Ready);
  EXPECT_EQ(ready.game_version, "1.0");
  EXPECT_EQ(ready.preload_version, "");
  EXPECT_EQ(staged("2.0"), (std::set<std::string>{sha256_of(next.at("data/changed.pak")),
                                                  sha256_of(next.at("data/new.pak"))}));
  // Nothing of the game changed before its day.
  expect_installed(kFirst);

  // Made current from what the pre-load published: nothing compressed again.
  const auto promoted = publish("2.0", next);
  ASSERT_TRUE(promoted.ok()) << promoted.error();
  EXPECT_TRUE(promoted->from_preload);
  EXPECT_FALSE(site_build().preload.has_value());
  EXPECT_EQ(folder_.read("site/" + std::string(kPlatformName) + "/data/new.pak"),
            next.at("data/new.pak"));

  server_.clear_requests();
  const LauncherState live = run();
  EXPECT_EQ(live.phase, Phase::Ready);
  EXPECT_EQ(live.game_version, "2.0");
  EXPECT_EQ(game_requests(), std::vector<std::string>{});
  expect_installed(next);
  EXPECT_FALSE(fs::exists(game_ / "data" / "gone.pak"));
#ifndef _WIN32
  const auto program = platform::file_info(game_ / "game.bin");
  ASSERT_TRUE(program);
  EXPECT_NE(program->mode & 0100, 0u);
#endif
  EXPECT_FALSE(fs::exists(staging_folder(game_)));
}

TEST_F(Preload, AStagedFileWithOtherBytesIsFetchedInstead) {
  ASSERT_TRUE(publish("1.0", kFirst).ok());
  run(true);
  const Release next = second();
  ASSERT_TRUE(publish("2.0", next, true).ok());
  run();
  const fs::path damaged =
      staging_folder(game_) / "2.0" / sha256_of(next.at("data/changed.pak"));
  ASSERT_TRUE(fs::exists(damaged));
  folder_.write("game/.vantir-staging/2.0/" + path_to_utf8(damaged.filename()),
                noise(300'000, 9));
  // Written after the pre-load checked it: its record no longer vouches for it.
  fs::last_write_time(damaged, fs::last_write_time(damaged) + std::chrono::hours(1));
  ASSERT_TRUE(publish("2.0", next).ok());

  server_.clear_requests();
  EXPECT_EQ(run().game_version, "2.0");
  expect_installed(next);
  EXPECT_EQ(game_requests().size(), 2u) << "the index and the file's object";
}

TEST_F(Preload, AWithdrawnOrReplacedPreloadIsRemoved) {
  ASSERT_TRUE(publish("1.0", kFirst).ok());
  run(true);
  ASSERT_TRUE(publish("2.0", second(), true).ok());
  run();
  ASSERT_EQ(staged("2.0").size(), 2u);

  // Another release pre-loaded in its place.
  Release other = kFirst;
  other["data/changed.pak"] = noise(300'000, 7);
  ASSERT_TRUE(publish("2.1", other, true).ok());
  run();
  EXPECT_FALSE(fs::exists(staging_folder(game_) / "2.0"));
  EXPECT_EQ(staged("2.1"), std::set<std::string>{sha256_of(other.at("data/changed.pak"))});

  // A release made current that is not the pre-loaded one: the pre-load is withdrawn.
  Release third = kFirst;
  third["data/same.pak"] = noise(200'000, 8);
  ASSERT_TRUE(publish("3.0", third).ok());
  EXPECT_EQ(run().game_version, "3.0");
  expect_installed(third);
  EXPECT_FALSE(fs::exists(staging_folder(game_)));
}

TEST_F(Preload, UninstallRemovesTheStagingFolderWithTheGame) {
  ASSERT_TRUE(publish("1.0", kFirst).ok());
  run(true);
  ASSERT_TRUE(publish("2.0", second(), true).ok());
  run();
  ASSERT_FALSE(staged("2.0").empty());
  // A part file of a pre-load that stopped half-way goes too.
  folder_.write("game/.vantir-staging/2.0/" + std::string(64, 'a') + ".part", "half");

  const auto report = uninstall_game(data_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->kept, std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(game_));
}

TEST_F(Preload, NoReleaseNamesAFileInTheStagingFolder) {
  for (const std::string name : {".vantir-staging/x.pak", ".VANTIR-Staging/2.0/x"}) {
    const auto published = publish("1.0", {{"game.bin", "program"}, {name, "bytes"}});
    ASSERT_FALSE(published.ok()) << name;
    EXPECT_NE(published.error().find(".vantir-staging"), std::string::npos) << published.error();
  }
  // A manifest written by other means is refused by the launcher before it writes anything.
  const std::string digest = sha256_of("bytes");
  folder_.write("site/manifest.json",
                R"({"version":"1.0","platforms":{")" + std::string(kPlatformName) +
                    R"(":{"launch":"game.bin","files":[{"path":".Vantir-Staging/1.0/)" + digest +
                    R"(","size":5,"sha256":")" + digest + R"("}]}}})");
  SharedState state;
  RunOptions options;
  options.create_shortcuts = false;
  const Status ran = run_update(state, InstallChoice{game_, false, false}, options);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "Unsafe path in update: .Vantir-Staging/1.0/" + digest);
}

TEST_F(Preload, LiveAtAndThePreloadOptionsAreChecked) {
  ASSERT_FALSE(publish("1.0", kFirst, true).ok()) << "a pre-load needs a current release";
  ASSERT_TRUE(publish("1.0", kFirst).ok());
  EXPECT_FALSE(publish("2.0", second(), true, "next friday").ok());
  EXPECT_FALSE(publish("2.0", second(), false, "2027-01-10T18:00:00Z").ok());
}

}  // namespace
}  // namespace vantir::tools
