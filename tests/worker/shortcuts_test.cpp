// Shortcuts on Linux: desktop entries that start exactly the launcher copy, whatever its path.
#include <gtest/gtest.h>

#include <map>

#include "assets/assets.h"
#include "release/manifest.h"
#include "worker/probe_run.h"
#include "worker/shortcuts.h"

// Windows shortcuts come from the PowerShell script; these are the Linux desktop entries.
#ifndef _WIN32
namespace vantir {
namespace {

namespace fs = std::filesystem;

// A reader of desktop entries that follows the desktop entry format's rules: string escapes, then
// field codes ("%%" is a literal "%"), then the Exec quoting rules. Keys of a later group are
// named "{group}/{key}".
std::map<std::string, std::string> read_desktop_entry(const fs::path& file) {
  // Keys before any later group header go in under their bare names, because group starts out
  // empty. A key that occurs twice in one group keeps its last value.
  std::map<std::string, std::string> keys;
  std::istringstream text(test::read_file(file));
  std::string line;
  std::getline(text, line);
  EXPECT_EQ(line, "[Desktop Entry]");
  std::string group;
  while (std::getline(text, line)) {
    // The first header is already consumed above, so only later groups get a prefix: "[Desktop
    // Action Uninstall]" turns its Exec into "Desktop Action Uninstall/Exec".
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2) + "/";
      continue;
    }
    // Only the first '=' splits the line, so a value may contain more of them. Blank lines and
    // comments without a '=' fall out at the next check.
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value;
    for (size_t i = equals + 1; i < line.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        value.push_back(line[i]);
        continue;
      }
      // Stepping past the escaped character keeps a doubled backslash from starting a second
      // escape: four backslashes in the file become two in the value. Characters without a letter
      // code stand for themselves.
      const char c = line[++i];
      value.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    }
    keys[group + line.substr(0, equals)] = value;
  }
  return keys;
}

// Expects a value whose string escapes read_desktop_entry has already undone, and splits it in two
// passes, percent signs first and quotes second. The file text "/\\$HOME" in quotes arrives here
// as "/\$HOME" and leaves as the single argument /$HOME.
std::vector<std::string> exec_arguments(const std::string& exec) {
  std::string expanded;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%') {
      // Nothing is substituted for a field code such as %f; meeting one fails the test, since a
      // path's own percent sign has to be doubled.
      EXPECT_TRUE(i + 1 < exec.size() && exec[i + 1] == '%') << "field code in " << exec;
      ++i;
    }
    expanded.push_back(exec[i]);
  }
  std::vector<std::string> args;
  std::string current;
  // Kept apart from current being empty, so that a quoted empty string still counts as an argument
  // while a run of spaces adds none.
  bool in_argument = false;
  for (size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (c == '"') {
      in_argument = true;
      for (++i; i < expanded.size() && expanded[i] != '"'; ++i) {
        // Inside quotes a backslash escapes only these four characters; before any other it is an
        // ordinary character and stays in the argument.
        if (expanded[i] == '\\' && i + 1 < expanded.size() &&
            std::string_view("\"`$\\").find(expanded[i + 1]) != std::string_view::npos) {
          ++i;
        }
        current.push_back(expanded[i]);
      }
    } else if (c == ' ') {
      if (in_argument) args.push_back(current);
      current.clear();
      in_argument = false;
    } else {
      in_argument = true;
      current.push_back(c);
    }
  }
  // The last argument has no space after it to push it in the loop.
  if (in_argument) args.push_back(current);
  return args;
}

// Each test gets its own temporary folder and a server offering one build with a single game file.
// The probe program, installed under downloads, plays the launcher the player has just fetched; a
// run then has to copy it into the game folder and point the shortcuts at that copy.
class Shortcuts : public testing::Test {
 protected:
  Shortcuts() {
    server_.serve_build(platform_, test::manifest_json(platform_, "0.2.1", "game.bin", files_),
                        files_);
    test::install_probe(running_);
  }

  // Reads game_ at the time of the call, so a test that wants another install folder must set it
  // first. The caller's variables choose where the shortcuts go; the server and data folder are
  // added for every run.
  test::ProbeResult install(std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("VANTIR_LAUNCHER_BASE", server_.base());
    env.emplace_back("VANTIR_LAUNCHER_DATA", (root_.path() / "data").string());
    return test::run_probe(running_, {"run", "--install", game_.string(), "--shortcuts"},
                           std::move(env));
  }

  const std::string platform_{kPlatformName};
  const std::vector<test::GameFile> files_{{"game.bin", "the game"}};
  // Must stay above running_ and game_, whose initializers use its path: members are initialized
  // in the order they are declared.
  test::TempFolder root_;
  const fs::path running_ = root_.path() / "downloads" / "VantirLauncher";
  fs::path game_ = root_.path() / "Games" / "Vantir Online";
  test::UpdateServer server_;
};

TEST_F(Shortcuts, EntriesInOverrideFoldersStartTheLauncherCopy) {
  // Every character that desktop entries treat specially. GLib looks for the program before it
  // turns "%%" back into "%", so its reader only gets the folder without one.
  const std::vector<std::pair<std::string, bool>> folders = {
      {"Games \"Q\" 'a' $HOME %f \\ `x` #;&|", false},
      {"Games \"Q\" 'a' $HOME \\ `x` #;&|", true},
  };
  const fs::path proof = root_.path() / "proof.txt";
  // Counts starts over the whole test, because all of them report to the same proof file and it is
  // not cleared in between. With gio present the total reaches six: two for the first folder name,
  // four for the second.
  size_t started = 0;
  int number = 0;
  for (const auto& [name, with_gio] : folders) {
    SCOPED_TRACE(name);
    // Has to come before install(), which passes this folder on the command line.
    game_ = root_.path() / name / "Vantir Online";
    const fs::path installed = game_ / "VantirLauncher";
    const fs::path desktop = root_.path() / ("desktop-" + std::to_string(++number));
    const fs::path programs = root_.path() / ("programs-" + std::to_string(number));
    // Override folders must already exist: a missing one is reported as a failure instead of being
    // created.
    fs::create_directories(desktop);
    fs::create_directories(programs);
    const auto result = install(
        {{"VANTIR_DESKTOP_DIR", desktop.string()}, {"VANTIR_START_MENU_DIR", programs.string()}});
    ASSERT_EQ(result.lines[0], "Ready") << result.lines[1];
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(test::read_file(installed), test::read_file(running_));
    const auto icon = assets::icon_png();
    EXPECT_EQ(test::read_file(game_ / "VantirLauncher.png"),
              std::string(reinterpret_cast<const char*>(icon.data()), icon.size()));

    for (const fs::path& folder : {desktop, programs}) {
      SCOPED_TRACE(folder.string());
      const fs::path entry = folder / "Vantir Online.desktop";
      const auto keys = read_desktop_entry(entry);
      EXPECT_EQ(keys.at("Type"), "Application");
      EXPECT_EQ(keys.at("Name"), "Vantir Online");
      EXPECT_EQ(keys.at("Path"), game_.string());
      EXPECT_EQ(keys.at("Icon"), (game_ / "VantirLauncher.png").string());
      const auto args = exec_arguments(keys.at("Exec"));
      // Comparing the whole list shows that spaces and quotes in the path did not split it. It is
      // an ASSERT because args[0] is started below.
      ASSERT_EQ(args, std::vector<std::string>{installed.string()});
      // The applications menu's entry offers the uninstall, run by the same copy.
      if (folder == programs) {
        // The action named here must match the group "Desktop Action Uninstall", whose keys are
        // checked next.
        EXPECT_EQ(keys.at("Actions"), "Uninstall;");
        EXPECT_EQ(keys.at("Desktop Action Uninstall/Name"), "Uninstall");
        EXPECT_EQ(exec_arguments(keys.at("Desktop Action Uninstall/Exec")),
                  (std::vector<std::string>{installed.string(), "--uninstall"}));
      } else {
        EXPECT_EQ(keys.count("Actions"), 0u);
      }

      platform::SpawnOptions start;
      start.program = args[0];
      start.extra_env = {{"VANTIR_PROOF_FILE", proof.string()}};
      ASSERT_TRUE(platform::run_and_capture(start));
      // Waiting for the raised count makes back() the report of this start and not of an earlier
      // one.
      EXPECT_EQ(test::wait_for_proof(proof, ++started).back(), installed.string());

      // GLib's own reader, where it is installed, must agree.
      if (with_gio && fs::exists("/usr/bin/gio")) {
        // The same options are reused, so the proof file variable still reaches the launcher
        // through gio.
        start.program = "/usr/bin/gio";
        start.args = {"launch", entry.string()};
        const auto launched = platform::run_and_capture(start);
        ASSERT_TRUE(launched);
        ASSERT_EQ(launched->exit_code, 0) << launched->standard_error;
        EXPECT_EQ(test::wait_for_proof(proof, ++started).back(), installed.string());
      }
    }
  }
}

// Shortcuts are an extra: losing both must leave the run "Ready" and the launcher copy in place,
// with one line on standard error for each kind.
TEST_F(Shortcuts, MissingOverrideFolderFailsEachKindOnceAndTheRunGoesOn) {
  const auto result = install({{"VANTIR_DESKTOP_DIR", (root_.path() / "no-desktop").string()},
                               {"VANTIR_START_MENU_DIR", (root_.path() / "no-menu").string()}});
  EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
  std::istringstream lines(result.standard_error);
  std::vector<std::string> failures;
  for (std::string line; std::getline(lines, line);) failures.push_back(line);
  // An exact count catches a failure reported twice as well as one left out; the two lines are
  // indexed right after.
  ASSERT_EQ(failures.size(), 2u) << result.standard_error;
  EXPECT_EQ(failures[0].rfind("shortcut (Desktop) failed: ", 0), 0u) << failures[0];
  EXPECT_EQ(failures[1].rfind("shortcut (Programs) failed: ", 0), 0u) << failures[1];
  // The log keeps them too, where a windowed launcher's standard error is lost.
  const std::string log = test::read_file(root_.path() / "data" / "logs" / "launcher.log");
  for (const auto& failure : failures) EXPECT_NE(log.find(failure), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root_.path() / "no-desktop"));
  EXPECT_TRUE(fs::exists(game_ / "VantirLauncher"));
}

// Neither target folder is made beforehand, so finding the entries proves the run created them.
// The desktop comes from user-dirs.dirs with $HOME expanded, giving home/Schreibtisch, and the
// menu from XDG_DATA_HOME plus "applications".
TEST_F(Shortcuts, DefaultFoldersFollowTheXdgSettingsAndAreCreated) {
  const fs::path home = root_.path() / "home";
  test::write_file(root_.path() / "config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  const auto result = install({{"HOME", home.string()},
                               {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
                               {"XDG_DATA_HOME", (root_.path() / "share").string()},
                               // Empty counts as unset, as it does for the Windows script.
                               {"VANTIR_DESKTOP_DIR", ""},
                               {"VANTIR_START_MENU_DIR", ""}});
  EXPECT_EQ(result.lines[0], "Ready") << result.lines[1];
  EXPECT_EQ(result.standard_error, "");
  EXPECT_TRUE(fs::exists(home / "Schreibtisch" / "Vantir Online.desktop"));
  EXPECT_TRUE(fs::exists(root_.path() / "share" / "applications" / "Vantir Online.desktop"));
}

// An Exec value is escaped twice, for quoting and then as a string. A quote becomes \" and then
// \\", and one backslash ends up as four. A newline needs only the string level, and a percent
// sign is doubled.
TEST(DesktopEntryEscaping, QuotesAndEscapesEachLevel) {
  const std::vector<std::pair<std::string, std::string>> exec = {
      {"/opt/vantir/VantirLauncher", R"("/opt/vantir/VantirLauncher")"},
      {"/a b/\"q\"", R"("/a b/\\"q\\"")"},
      {"/$HOME/`x`", R"("/\\$HOME/\\`x\\`")"},
      {"/100%/f", R"("/100%%/f")"},
      {"/back\\slash", R"("/back\\\\slash")"},
      {"/line\nbreak", R"("/line\nbreak")"},
  };
  for (const auto& [path, expected] : exec) EXPECT_EQ(desktop_entry_exec(path), expected) << path;
  // A plain string value gets the string level alone: no surrounding quotes, a backslash merely
  // doubled, and the leading space written as \s.
  EXPECT_EQ(desktop_entry_string(" lead\\tab\t"), R"(\slead\\tab\t)");
}

}  // namespace
}  // namespace vantir
#endif
