// The launcher replacing itself, with a real program playing the running launcher.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/spawn.h"

#include "fetch/transfers.h"
#include "release/manifest.h"
#include "release/release_signing.h"
#include "worker/probe_run.h"
#include "worker/self_update.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::GameFile;

class SelfUpdate : public testing::Test {
 protected:
  // Publishes `served` as the launcher build, announced with `digest`.
  void publish(const std::string& served, const std::string& digest,
               const std::string& launch = "game.bin") {
    server_.serve("downloads/VantirLauncher", served);
    server_.serve(
        "manifest.json",
        test::manifest_json(platform_, "0.2.1", launch, files_,
                            test::LauncherOffer{"0.1.6", "downloads/VantirLauncher", digest}));
    server_.serve(platform_ + "/game.bin", files_[0].content);
  }

  test::ProbeResult run(const fs::path& launcher, std::vector<std::string> args = {"run"}) {
    return test::run_probe(launcher, std::move(args),
                           {{"VANTIR_LAUNCHER_BASE", server_.base()},
                            {"VANTIR_LAUNCHER_DATA", (root_.path() / "data").string()},
                            {"VANTIR_PROOF_FILE", proof_.string()}});
  }

  const std::string platform_{kPlatformName};
  const std::vector<GameFile> files_{{"game.bin", "the game"}};
  const std::string old_build_ = test::read_file(VANTIR_LAUNCHER_PROBE);
  // Trailing bytes leave the program runnable but give it its own digest.
  const std::string new_build_ = old_build_ + "\nnew launcher build\n";
  test::TempFolder root_;
  const fs::path proof_ = root_.path() / "proof.txt";
  test::UpdateServer server_;
};

TEST_F(SelfUpdate, SwapsInTheServedBuildAndStartsIt) {
  for (const char* name : {"VantirLauncher", "VantirLauncher.exe"}) {
    SCOPED_TRACE(name);
    const fs::path bin = root_.path() / name;  // a folder per case
    const fs::path launcher = bin / name;
    test::install_probe(launcher);
    fs::remove(proof_);
    publish(new_build_, test::sha256_of(new_build_));

    const auto result = run(launcher);
    EXPECT_EQ(result.lines[0], "Restarting");
    EXPECT_EQ(result.lines[1], "Updating the launcher to 0.1.6\u2026");
    EXPECT_EQ(result.lines[2], "");
    EXPECT_EQ(test::read_file(launcher), new_build_);
    EXPECT_EQ(test::read_file(bin / "VantirLauncher.old"), old_build_);
    EXPECT_FALSE(fs::exists(bin / "VantirLauncher.new"));
    EXPECT_FALSE(fs::exists(bin / "VantirLauncher.part"));
    // The new build was started from the launcher's own place.
    EXPECT_EQ(test::wait_for_proof(proof_), std::vector<std::string>{launcher.string()});
  }
  // A run that restarts goes no further: no game file was asked for.
  EXPECT_EQ(server_.hits(platform_ + "/game.bin"), 0);
}

// The new launcher comes through the same transfers as game files: a dropped connection is
// continued where it broke off.
TEST_F(SelfUpdate, DroppedDownloadIsContinued) {
  const fs::path launcher = root_.path() / "bin" / "VantirLauncher";
  test::install_probe(launcher);
  publish(new_build_, test::sha256_of(new_build_));
  server_.serve("downloads/VantirLauncher", new_build_, {.close_after = new_build_.size() * 2 / 3});

  const auto result = run(launcher);
  EXPECT_EQ(result.lines[0], "Restarting");
  EXPECT_EQ(test::read_file(launcher), new_build_);
  EXPECT_EQ(server_.hits("downloads/VantirLauncher"), 2);
  EXPECT_EQ(test::wait_for_proof(proof_), std::vector<std::string>{launcher.string()});
}

// The launcher update is how a fixed build reaches the player, so a build entry the running
// launcher rejects must not stand in its way.
TEST_F(SelfUpdate, UnsafeLaunchEntryDoesNotHoldBackTheUpdate) {
  const fs::path launcher = root_.path() / "bin" / "VantirLauncher";
  test::install_probe(launcher);
  publish(new_build_, test::sha256_of(new_build_), "../../usr/bin/env");
  const auto result = run(launcher);
  EXPECT_EQ(result.lines[0], "Restarting");
  EXPECT_EQ(test::read_file(launcher), new_build_);
  EXPECT_EQ(test::wait_for_proof(proof_), std::vector<std::string>{launcher.string()});
}

TEST_F(SelfUpdate, FailureBecomesTheNoticeAndTheRunGoesOn) {
  struct Case {
    const char* name;
    fs::path folder;
    bool old_name_taken;  // a non-empty folder where the launcher would be set aside
    bool digest_matches;
    std::string notice_prefix;
  };
  const fs::path plain = root_.path() / "plain";
  const std::vector<Case> cases = {
      {"digest mismatch", plain, false, false,
       "Launcher update skipped: " +
           server_copy_differs_text((plain / "VantirLauncher.new").string())},
      {"rename refused", root_.path() / "taken", true, true,
       "Launcher update skipped: cannot replace the launcher: "},
      {"translocated", root_.path() / "AppTranslocation" / "X", false, false,
       "Launcher update skipped: move Vantir Online to your Applications folder and open it "
       "from there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path launcher = c.folder / "VantirLauncher";
    test::install_probe(launcher);
    if (c.old_name_taken) test::write_file(c.folder / "VantirLauncher.old" / "keep", "x");
    publish(new_build_, test::sha256_of(c.digest_matches ? new_build_ : "another build"));

    const fs::path game = c.folder / "game";
    const auto result = run(launcher, {"run", "--install", game.string()});
    EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
    EXPECT_EQ(result.lines[2].rfind(c.notice_prefix, 0), 0u) << result.lines[2];
    EXPECT_EQ(test::read_file(launcher), old_build_);
    EXPECT_EQ(test::read_file(game / "game.bin"), "the game");
    EXPECT_FALSE(fs::exists(proof_));
  }
}

// A new launcher that never shows its window: the old one waits, puts itself back and carries
// on with the update, with the notice.
TEST_F(SelfUpdate, NewLauncherThatDoesNotStartIsSwappedBack) {
  struct Case {
    const char* name;
    const char* start_mode;  // how the served stand-in behaves when started
    bool runnable;           // false: the served build is not a program at all
    std::string notice_prefix;
  };
  const std::string skipped =
      "Launcher update skipped: the new launcher did not start; please "
      "try again later";
  const std::vector<Case> cases = {
      {"exits at once", "exit", true, skipped},
      {"damaged", "", false, "Launcher update skipped: cannot restart the launcher: "},
      {"hangs", "hang", true, skipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_.path() / c.start_mode / (c.runnable ? "a" : "b");
    const fs::path launcher = folder / "VantirLauncher.exe";
    test::install_probe(launcher);
    const std::string served = c.runnable ? new_build_ : "MZ but not a program\n";
    publish(served, test::sha256_of(served));

    const fs::path game = folder / "game";
    const auto result = test::run_probe(launcher, {"run", "--install", game.string()},
                                        {{"VANTIR_LAUNCHER_BASE", server_.base()},
                                         {"VANTIR_LAUNCHER_DATA", (folder / "data").string()},
                                         {"VANTIR_PROOF_FILE", proof_.string()},
                                         {"VANTIR_PROBE_START", c.start_mode}});
    EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
    EXPECT_EQ(result.lines[2].rfind(c.notice_prefix, 0), 0u) << result.lines[2];
    EXPECT_EQ(result.lines[2].size() == c.notice_prefix.size(), c.runnable) << result.lines[2];
    // The launcher that works is back in its place, and nothing is left set aside.
    EXPECT_TRUE(test::read_file(launcher) == old_build_);
    EXPECT_FALSE(fs::exists(folder / "VantirLauncher.old"));
    EXPECT_EQ(test::read_file(game / "game.bin"), "the game");
    EXPECT_FALSE(fs::exists(proof_));
  }
}

// A new launcher whose first run finds yet another launcher, while the launcher that started it
// (this test) still waits for its window and would put itself back from "<name>.old": neither
// that run nor another worker start touches the file until the window has been reported.
TEST_F(SelfUpdate, NewLauncherKeepsTheWayBackUntilItsWindowIsReported) {
  const fs::path bin = root_.path() / "bin";
  const fs::path launcher = bin / "VantirLauncher";
  const fs::path way_back = bin / "VantirLauncher.old";
  const fs::path go = root_.path() / "go";
  test::install_probe(launcher);
  test::write_file(way_back, "the launcher waiting for this one");
  publish(new_build_, test::sha256_of(new_build_));

  platform::SpawnOptions options;
  options.program = launcher;
  options.extra_env = {{"VANTIR_LAUNCHER_BASE", server_.base()},
                       {"VANTIR_LAUNCHER_DATA", (root_.path() / "data").string()},
                       {"VANTIR_PROOF_FILE", proof_.string()},
                       {"VANTIR_PROBE_START", "update"},
                       {"VANTIR_PROBE_GO", go.string()}};
  std::optional<Result<platform::Handover>> handed;
  std::thread waiting(
      [&] { handed = platform::spawn_awaiting_ready(options, std::chrono::minutes(1)); });

  // Its run has the next launcher beside it, ready to swap in; a run that did not wait would
  // have swapped it in within this time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(bin / "VantirLauncher.new") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(bin / "VantirLauncher.new"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(test::read_file(way_back) == "the launcher waiting for this one");
  EXPECT_TRUE(test::read_file(launcher) == old_build_);

  // Once the window is reported, the run goes on: it sets itself aside and starts the next one.
  test::write_file(go, "");
  waiting.join();
  ASSERT_TRUE(handed && *handed) << (handed ? handed->error() : "");
  EXPECT_EQ(**handed, platform::Handover::Ready);
  const auto started = test::wait_for_proof(proof_, 2);
  EXPECT_NE(std::find(started.begin(), started.end(), launcher.string()), started.end());
  EXPECT_TRUE(test::read_file(launcher) == new_build_);
  EXPECT_TRUE(test::read_file(way_back) == old_build_);
}

// A build for a package manager: a manifest naming another launcher changes nothing beside it,
// not even a file a self-update would have cleaned up, and it says what it is.
TEST_F(SelfUpdate, PackagedBuildNeverTouchesItsFolder) {
  const fs::path bin = root_.path() / "bin";
  const fs::path launcher = bin / "VantirLauncher";
  test::install_probe(launcher, VANTIR_LAUNCHER_PROBE_PACKAGED);
  test::write_file(bin / "VantirLauncher.old", "not the launcher's");
  publish(new_build_, test::sha256_of(new_build_));

  const fs::path game = root_.path() / "game";
  const auto result = run(launcher, {"run", "--install", game.string()});
  EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
  EXPECT_EQ(result.lines[2], "");
  EXPECT_EQ(server_.hits("downloads/VantirLauncher"), 0);
  EXPECT_EQ(test::read_file(game / "game.bin"), "the game");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(bin)) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"VantirLauncher", "VantirLauncher.old"}));
  EXPECT_EQ(test::read_file(bin / "VantirLauncher.old"), "not the launcher's");

  const std::string platform_part = "  \u00B7  " + platform_;
  const std::string keys_part = built_with_release_keys() ? "" : "  \u00B7  unsigned build";
  EXPECT_EQ(run(launcher, {"version"}).lines[0], "Launcher " + std::string(kLauncherVersion) +
                                                     "  \u00B7  Game ?" + platform_part +
                                                     "  \u00B7  package" + keys_part);
  const fs::path portable = root_.path() / "portable" / "VantirLauncher";
  test::install_probe(portable);
  EXPECT_EQ(
      run(portable, {"version"}).lines[0],
      "Launcher " + std::string(kLauncherVersion) + "  \u00B7  Game ?" + platform_part + keys_part);
}

TEST(SwapLauncherFiles, PutsTheOldLauncherBackWhenTheSecondRenameFails) {
  test::TempFolder root;
  const fs::path running = root.path() / "VantirLauncher.exe";
  test::write_file(running, "running launcher");
  // No "VantirLauncher.new": moving it into place fails after the running file was set aside.
  const Status swapped = swap_launcher_files(running);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().rfind("cannot replace the launcher: ", 0), 0u) << swapped.error();
  EXPECT_NE(swapped.error().find("(os error 2)"), std::string::npos) << swapped.error();
  EXPECT_EQ(test::read_file(running), "running launcher");
  EXPECT_FALSE(fs::exists(root.path() / "VantirLauncher.old"));
}

TEST_F(SelfUpdate, ATamperedManifestNeverStartsItsLauncher) {
  const SecretReleaseKey studio = generate_release_key();
  const fs::path keys = root_.path() / "release.pub";
  test::write_file(keys, public_key_line(public_release_key(studio)) + "\n");
  const fs::path bin = root_.path() / "bin";
  const fs::path launcher = bin / "VantirLauncher";
  test::install_probe(launcher);

  // The studio signed a release offering the genuine build; the server serves another build
  // and a manifest naming it instead.
  publish(new_build_, test::sha256_of(new_build_));
  const std::string genuine = test::read_file(VANTIR_LAUNCHER_PROBE);
  const std::string signed_manifest = test::manifest_json(
      platform_, "0.2.1", "game.bin", files_,
      test::LauncherOffer{"0.1.6", "downloads/VantirLauncher", test::sha256_of(new_build_)});
  ReleaseStatement statement;
  statement.manifest_sha256 = test::sha256_of(signed_manifest);
  statement.sequence = 1;
  const std::string statement_text = statement_json(sign_statement(statement, studio));
  server_.serve(statement_path(statement.manifest_sha256), statement_text);
  const std::string evil = old_build_ + "\nnot the studio's build\n";
  server_.serve("downloads/VantirLauncher", evil);
  const std::string tampered = test::manifest_json(
      platform_, "0.2.1", "game.bin", files_,
      test::LauncherOffer{"0.1.6", "downloads/VantirLauncher", test::sha256_of(evil)});
  server_.serve("manifest.json", tampered);
  // The genuine statement copied under the tampered manifest's name changes nothing.
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "statement copied" : "no statement");
    if (copied) server_.serve(statement_path(test::sha256_of(tampered)), statement_text);
    const auto result = run(launcher, {"run", "--install", (root_.path() / "game").string(),
                                       "--release-keys", keys.string()});
    EXPECT_EQ(result.lines[0], "Failed");
    EXPECT_EQ(result.lines[1].rfind("Bad update information: ", 0), 0u) << result.lines[1];
    EXPECT_EQ(server_.hits("downloads/VantirLauncher"), 0);
    EXPECT_EQ(test::read_file(launcher), genuine);
    EXPECT_FALSE(fs::exists(bin / "VantirLauncher.old"));
    EXPECT_FALSE(fs::exists(proof_));
  }

  // The release the studio signed goes ahead as usual.
  server_.serve("manifest.json", signed_manifest);
  server_.serve("downloads/VantirLauncher", new_build_);
  const auto result = run(launcher, {"run", "--release-keys", keys.string()});
  EXPECT_EQ(result.lines[0], "Restarting") << result.lines[1];
  EXPECT_EQ(test::read_file(launcher), new_build_);
}

}  // namespace
}  // namespace vantir
