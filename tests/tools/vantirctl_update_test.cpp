// `vantirctl update` against a loopback server: exit codes, output lines, no self-update.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/spawn.h"
#include "model/size_text.h"
#include "release/manifest.h"
#include "worker/update_fixture.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

// Runs the real vantirctl program against a loopback server and checks exit codes, printed lines,
// files on disk and how often each address was requested. The fixture serves one build of two
// files, and its update() starts the program and splits the output into a CtlResult. Repeated
// calls within one test share a data folder, so a later run finds the install record and cache the
// earlier one left. The last test needs many files and the raw output, so it sets up its own
// server and process.
struct CtlResult {
  int exit_code = -1;
  std::vector<std::string> lines;
  std::string errors;  // standard error
};

// The manifest also offers a launcher 9.9.9, so a test can show that this program leaves it alone.
// The members are built before the constructor body runs, which is why the body can already use
// files_ and server_.
class VantirctlUpdate : public testing::Test {
 protected:
  VantirctlUpdate() {
    server_.serve_build(platform_,
                        test::manifest_json(platform_, "0.2.1", "bin/game", files_,
                                            test::LauncherOffer{"9.9.9", "downloads/new", "ab"}),
                        files_);
  }

  // The base address is a parameter so that a test can switch from the live server to a closed one
  // while keeping the same data folder. Without a working_dir the option stays unset.
  CtlResult update(std::vector<std::string> args, const std::string& base,
                   const std::optional<fs::path>& working_dir = std::nullopt) {
    platform::SpawnOptions options;
    options.working_dir = working_dir;
    options.program = VANTIRCTL;
    options.args = {"update"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.extra_env = {{"VANTIR_LAUNCHER_BASE", base},
                         {"VANTIR_LAUNCHER_DATA", (root_.path() / "data").string()}};
    auto ran = platform::run_and_capture(options);
    CtlResult result;
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return result;
    }
    result.exit_code = ran->exit_code;
    result.errors = ran->standard_error;
    std::istringstream text(ran->standard_output);
    for (std::string line; std::getline(text, line);) result.lines.push_back(line);
    // The tests call front() and back() without looking at the size, which is undefined on an
    // empty vector. One empty line turns a silent run into an ordinary mismatch.
    if (result.lines.empty()) result.lines.emplace_back();
    return result;
  }

  const std::string platform_{kPlatformName};
  const std::vector<test::GameFile> files_{{"bin/game", test::filler(200000, 7)},
                                           {"data/a.pck", test::filler(1000, 8)}};
  test::TempFolder root_;
  test::UpdateServer server_;
};

TEST_F(VantirctlUpdate, ExitCodesAndLastLines) {
  // No install location yet.
  CtlResult result = update({}, server_.base());
  EXPECT_EQ(result.exit_code, 2);
  // The two files hold 200000 and 1000 bytes, and their sum of 201000 is shown as 0.2 MB.
  EXPECT_EQ(result.lines.back(),
            "ChooseInstallLocation: Vantir Online needs 0.2 MB of free space.");
  EXPECT_EQ(result.errors,
            "No install folder is recorded yet: run again with --install FOLDER to install the "
            "game there.\n");

  // --install takes the folder exactly as given (no "Vantir Online" added).
  const fs::path game = root_.path() / "srv" / "game";
  result = update({"--install", game.string()}, server_.base());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.lines.back(), "Ready: Vantir Online 0.2.1 is ready.");
  EXPECT_EQ(test::read_file(game / "bin/game"), files_[0].content);
  // A pipe gets plain status lines and phase changes, never byte counts.
  EXPECT_EQ(result.lines.front(), "Checking for updates\u2026");
  for (const auto& line : result.lines) EXPECT_EQ(line.find(" / "), std::string::npos) << line;
  // It never replaces itself, and no shortcut or launcher copy is made.
  EXPECT_EQ(server_.hits("downloads/new"), 0);
  EXPECT_FALSE(fs::exists(game / "VantirLauncher"));

  // The recorded folder is used from now on.
  result = update({}, server_.base());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.lines.back(), "Ready: Vantir Online 0.2.1 is ready.");

  // The game is installed and complete at this point, yet a run that can't reach the server still
  // ends with exit code 1.
  result = update({}, test::closed_base());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.lines.back().rfind("Failed: Cannot reach the update server: ", 0), 0u)
      << result.lines.back();
}

TEST_F(VantirctlUpdate, ARelativeInstallFolderIsRecordedAbsolute) {
  // Given from one folder, with "." and ".." and a trailing separator to resolve.
  const fs::path here = root_.path() / "work";
  fs::create_directories(here / "sub");
  // Seen from the "work" folder, "./sub/../rel3/" comes down to work/rel3.
  CtlResult result = update({"--install", "./sub/../rel3/"}, server_.base(), here);
  ASSERT_EQ(result.exit_code, 0) << result.lines.back() << result.errors;
  EXPECT_EQ(test::read_file(here / "rel3" / "bin/game"), files_[0].content);
  const std::string record = test::read_file(root_.path() / "data" / "install.json");
  // The closing quote is part of the searched text, so the recorded path has to end at "rel3"; one
  // stored with its trailing separator would not match.
  EXPECT_NE(record.find(fs::path(here / "rel3").generic_string() + "\""), std::string::npos)
      << record;

  // Found again from anywhere else.
  fs::create_directories(root_.path() / "elsewhere");
  result = update({}, server_.base(), root_.path() / "elsewhere");
  EXPECT_EQ(result.exit_code, 0) << result.lines.back();
  // A record kept as a relative path would have led to a second install below the new working
  // folder.
  EXPECT_FALSE(fs::exists(root_.path() / "elsewhere" / "rel3"));
}

TEST_F(VantirctlUpdate, AnEmptyInstallFolderIsRefusedBeforeTheRun) {
  const CtlResult result = update({"--install", ""}, server_.base());
  // Exit code 2 is also what a run without any install folder gives, while failed runs give 1.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.errors, "--install needs a folder: an empty text names none\n");
  EXPECT_EQ(server_.hits("manifest.json"), 0);
  EXPECT_FALSE(fs::exists(root_.path() / "data" / "install.json"));
}

TEST_F(VantirctlUpdate, RepairFindsDamageTheCacheWouldHide) {
  const fs::path game = root_.path() / "game";
  ASSERT_EQ(update({"--install", game.string()}, server_.base()).exit_code, 0);

  // Damage a file in place, keeping its size and modification time, as a disk fault would.
  const fs::path damaged = game / "data/a.pck";
  // The time has to be read before the write below changes it, and put back after that write;
  // otherwise the cache could notice the damage by the time alone.
  const auto modified = fs::last_write_time(damaged);
  std::string bytes = files_[1].content;
  // XOR with a nonzero value changes the byte whatever it was, so the content differs while the
  // length stays at 1000.
  bytes[500] = static_cast<char>(bytes[500] ^ 0x55);
  test::write_file(damaged, bytes);
  fs::last_write_time(damaged, modified);

  const std::string url = platform_ + "/data/a.pck";
  CtlResult result = update({}, server_.base());
  EXPECT_EQ(result.exit_code, 0);
  // The single request dates from the install, and the damaged bytes are still on disk after this
  // run.
  EXPECT_EQ(server_.hits(url), 1) << "a plain run trusts the cache";
  EXPECT_EQ(test::read_file(damaged), bytes);

  result = update({"--repair"}, server_.base());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.lines.back(), "Ready: Repaired 1 file. Vantir Online 0.2.1 is ready.");
  // One request from the install and one from the repair.
  EXPECT_EQ(server_.hits(url), 2);
  EXPECT_EQ(test::read_file(damaged), files_[1].content);

  // The rewritten cache vouches for the repaired files: nothing is fetched again.
  EXPECT_EQ(update({}, server_.base()).exit_code, 0);
  EXPECT_EQ(server_.hits(url), 2);
  // The intact file was requested once over all four runs, so the repair fetched only what was
  // damaged.
  EXPECT_EQ(server_.hits(platform_ + "/bin/game"), 1);
}

TEST_F(VantirctlUpdate, UnreadableAuthorityFileStopsTheRun) {
  const CtlResult result =
      update({"--cacert", (root_.path() / "missing.pem").string()}, server_.base());
  // The run ends before the manifest is requested, so a bad authority file never leads to a
  // connection with other settings.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(server_.hits("manifest.json"), 0);
}

// Sixty files of 100 to 159 bytes are installed in one run, and the output is searched as one text
// instead of line by line.
TEST(VantirctlUpdateLines, APipeGetsALineForEveryFileDownloaded) {
  // Many small files come and go faster than any sampling of the state could see.
  std::vector<test::GameFile> files;
  for (uint32_t i = 0; i < 60; ++i) {
    files.push_back({"data/" + std::to_string(i) + ".dat", test::filler(100 + i, i)});
  }
  const std::string platform(kPlatformName);
  test::TempFolder root;
  test::UpdateServer server;
  server.serve_build(platform, test::manifest_json(platform, "0.2.1", files[0].path, files),
                     files);
  platform::SpawnOptions options;
  options.program = VANTIRCTL;
  options.args = {"update", "--install", (root.path() / "game").string()};
  options.extra_env = {{"VANTIR_LAUNCHER_BASE", server.base()},
                       {"VANTIR_LAUNCHER_DATA", (root.path() / "data").string()}};
  auto ran = platform::run_and_capture(options);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->standard_output;
  for (const auto& file : files) {
    // The text runs from "Downloading " through the line end, so the line for data/1.dat can't be
    // found inside the one for data/11.dat.
    const std::string line = "Downloading " + file.path + "\u2026\n";
    size_t count = 0;
    // Each search resumes one character after the last hit, so a line printed twice counts as 2
    // and fails, just as a missing one does with 0.
    for (size_t at = ran->standard_output.find(line); at != std::string::npos;
         at = ran->standard_output.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << file.path << "\n" << ran->standard_output;
  }
}

}  // namespace
}  // namespace vantir
