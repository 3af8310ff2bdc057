/*
 * Checks how the launcher reads its command line, and the small rules for scale, repainting,
 * screenshots and sample states, mostly as tables of inputs with the expected results. The command
 * line functions get plain lists of arguments whose first entry stands for the program's own path.
 * Each table is run by a loop that goes on after a failed EXPECT and names the failing case;
 * ASSERT is kept for places where the next lines need the checked value. The tests share no state,
 * so their order doesn't matter.
 */
#include "app/command_line.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_rules.h"
#include "app/sample_states.h"
#include "model/size_text.h"
#include "release/manifest.h"
#include "release/version_line.h"

namespace vantir {
namespace {

// The argument list dies on return, but its views point at string literals, which outlive it, so a
// result that refers to the argument text remains readable.
std::optional<ScreenshotArgs> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

// An empty result means normal mode. Only an argument starting with exactly "--screenshot=" leaves
// it: the other screenshot options don't do so by themselves, nor do a missing "=", a colon or a
// single dash. The empty list must also be accepted, without reading an argument 0.
TEST(CommandLine, NormalModeWithoutScreenshotArgument) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"VantirLauncher"},
      {},
      {"VantirLauncher", "--fake-state=ready", "--scale=2", "--install"},
      {"VantirLauncher", "--screenshot", "--screenshot:a.png", "-screenshot=a.png"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse(args).has_value());
}

TEST(CommandLine, VersionIsTheWholeArgumentAfterTheProgram) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"VantirLauncher", "--version"}, true},
      {{"VantirLauncher", "--screenshot=a.png", "--version"}, true},
      {{"--version"}, false},  // the program's own path
      {{"VantirLauncher", "--version=1", "-version", "--Version", "--versions"}, false},
      {{}, false},
  };
  for (const auto& [args, expected] : cases) {
    // The message shows the first argument after the program; the size check is needed because
    // some cases have none.
    EXPECT_EQ(asks_for_version(args), expected) << (args.size() > 1 ? args[1] : "");
  }
  // With an empty argument the line is still complete: "?" takes the place of the game version and
  // the build is called unsigned.
  EXPECT_EQ(version_line({}), "Launcher " + std::string(kLauncherVersion) +
                                  "  \u00B7  Game ?  \u00B7  " + std::string(kPlatformName) +
                                  "  \u00B7  unsigned build");
}

TEST(CommandLine, UninstallIsTheWholeArgumentAfterTheProgram) {
  const std::vector<std::pair<std::vector<std::string_view>, bool>> cases = {
      {{"VantirLauncher.exe", "--uninstall"}, true},
      {{"--uninstall"}, false},  // a launcher that happens to be named so
      {{"VantirLauncher", "--uninstall=yes", "-uninstall", "--Uninstall", "uninstall"}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(asks_for_uninstall(args), expected) << (args.size() > 1 ? args[1] : "");
  }
}

// The first argument that is no known option is returned, skipping argument 0. Options that take a
// value need their "=", so a bare "--screenshot" is unknown while "--screenshot=" passes;
// "--background" is the reverse. An empty argument counts as unknown too, and gives a present but
// empty result, which differs from nullopt.
TEST(CommandLine, EveryArgumentMustBeAnOptionOfTheLauncher) {
  const std::pair<std::vector<std::string_view>, std::optional<std::string_view>> cases[] = {
      {{"VantirLauncher"}, std::nullopt},
      {{"--anything"}, std::nullopt},  // the program's own path
      {{"x", "--uninstall", "--version", "--help", "-h", "--background"}, std::nullopt},
      {{"x", "--background=1"}, "--background=1"},
      // Screenshot options are known in normal mode too, where they do nothing.
      {{"x", "--fake-state=ready", "--scale=2", "--install", "--install=D:\\Games"}, std::nullopt},
      {{"x", "--screenshot=", "--install="}, std::nullopt},
      {{"x", "--uninstall", "--bogus", "--other"}, "--bogus"},
      {{"x", "--screenshot"}, "--screenshot"},
      {{"x", "--installer"}, "--installer"},
      {{"x", "--Version"}, "--Version"},
      {{"x", "-help"}, "-help"},
      {{"x", "game.pck"}, "game.pck"},
      {{"x", ""}, ""},
  };
  for (const auto& [args, unknown] : cases) {
    // back() needs a non-empty list, so a case added here must have at least the program's path.
    EXPECT_EQ(first_unknown_argument(args), unknown) << args.back();
  }
  // The argument is cleaned before it is echoed, since a terminal would act on control characters.
  // ESC (1B) becomes "?", and so does the two-byte control character C2 9B, as one "?"; the stray
  // byte FF is not UTF-8 and becomes U+FFFD (EF BF BD); the valid C3 A9 is kept.
  EXPECT_EQ(unknown_argument_text("--b\x1B[2Jx\xC2\x9B\xFF\xC3\xA9"),
            "VantirLauncher: unknown option \"--b?[2Jx?\xEF\xBF\xBD\xC3\xA9\"; VantirLauncher --help "
            "lists the options");
  // Without a leading dash the text speaks of an unexpected argument, not of an unknown option.
  EXPECT_EQ(unknown_argument_text("file"),
            "VantirLauncher: unexpected argument \"file\"; VantirLauncher --help lists the "
            "options");
  EXPECT_TRUE(asks_for_help(std::vector<std::string_view>{"x", "-h"}));
  EXPECT_FALSE(asks_for_help(std::vector<std::string_view>{"--help"}));
  EXPECT_TRUE(asks_for_background(std::vector<std::string_view>{"x", "--background"}));
  EXPECT_FALSE(asks_for_background(std::vector<std::string_view>{"--background"}));
}

TEST(CommandLine, ScreenshotOptions) {
  struct Case {
    std::vector<std::string_view> args;
    // In order: image path, sample state, scale, install folder, language. For the install folder
    // nullopt means the option was not given, while "" means it was given without a folder, as
    // "--install" or "--install=".
    ScreenshotArgs expected;
  };
  const Case cases[] = {
      {{"VantirLauncher", "--screenshot=a.png"}, {"a.png", "", 1.0f, std::nullopt, std::nullopt}},
      {{"VantirLauncher", "--screenshot="}, {"", "", 1.0f, std::nullopt, std::nullopt}},
      // The first match wins, argument 0 included.
      {{"--screenshot=zero.png", "--screenshot=a.png"},
       {"zero.png", "", 1.0f, std::nullopt, std::nullopt}},
      {{"x", "--screenshot=a.png", "--screenshot=b.png", "--fake-state=ready",
        "--fake-state=failed"},
       {"a.png", "ready", 1.0f, std::nullopt, std::nullopt}},
      {{"x", "--scale=2", "--screenshot=a.png", "--scale=3"},
       {"a.png", "", 2.0f, std::nullopt, std::nullopt}},
      {{"x", "--screenshot=a.png", "--fake-state="},
       {"a.png", "", 1.0f, std::nullopt, std::nullopt}},
      {{"x", "--screenshot=a.png", "--install"}, {"a.png", "", 1.0f, "", std::nullopt}},
      {{"x", "--screenshot=a.png", "--install="}, {"a.png", "", 1.0f, "", std::nullopt}},
      {{"x", "--screenshot=a.png", "--installer", "--install=D:\\Games", "--install"},
       {"a.png", "", 1.0f, "D:\\Games", std::nullopt}},
      {{"x", "--screenshot=a.png", "--install", "--install=D:\\Games"},
       {"a.png", "", 1.0f, "", std::nullopt}},
      {{"x", "--screenshot=a.png", "--installer", "--Install"},
       {"a.png", "", 1.0f, std::nullopt, std::nullopt}},
      {{"x", "--language=de", "--screenshot=a.png", "--language=ja"},
       {"a.png", "", 1.0f, std::nullopt, "de"}},
  };
  for (const auto& c : cases) {
    const auto args = parse(c.args);
    // Stops the test here, as the next line dereferences the result.
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, c.expected) << c.args.back();
  }
}

// The whole text must be a number; otherwise the scale falls back to 1, even for one trailing
// space. "1e39" is above the largest float (about 3.4e38) and "1e-60" below the smallest, so both
// fall back as well. The accepted values are exact in binary, which allows comparing with ==.
TEST(CommandLine, ScaleMustBeAFiniteDecimalAboveZero) {
  const std::pair<std::string_view, float> cases[] = {
      {"2", 2.0f},   {"1.5", 1.5f},  {"0.5", 0.5f},   {"3e0", 3.0f}, {"abc", 1.0f},
      {"", 1.0f},    {" 2", 1.0f},   {"2 ", 1.0f},    {"2x", 1.0f},  {"+2", 1.0f},
      {"0x2", 1.0f}, {"0", 1.0f},    {"-2", 1.0f},    {"-0", 1.0f},  {"inf", 1.0f},
      {"nan", 1.0f}, {"1e39", 1.0f}, {"1e-60", 1.0f}, {"2,5", 1.0f},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_scale(text), expected) << text;
}

TEST(CommandLine, ScaleIsBoundedToWhatCanBeRendered) {
  EXPECT_EQ(bound_scale(2.0f, 16384), 2.0f);
  // The unscaled picture is 960 by 540, so width reaches the limit first: 16384 / 960 is about
  // 17.07, which makes the height about 9216.
  EXPECT_FLOAT_EQ(bound_scale(1e30f, 16384), 16384.0f / 960.0f);
  // Rounding in the division must not push the width past the limit.
  EXPECT_LE(scaled_width(bound_scale(1e30f, 8192)), 8192);
  // A tiny scale still leaves one pixel, never a height of 0.
  EXPECT_EQ(scaled_height(bound_scale(1e-30f, 16384)), 1);
  EXPECT_EQ(scaled_width(2.0f), 1920);
  EXPECT_EQ(scaled_height(2.0f), 1080);
}

// 33 ms is about 30 frames a second, 100 ms is 10.
TEST(FrameRules, RepaintIntervalByPhase) {
  using std::chrono::milliseconds;
  EXPECT_EQ(repaint_interval(Phase::Checking), milliseconds(33));
  EXPECT_EQ(repaint_interval(Phase::Downloading), milliseconds(33));
  EXPECT_EQ(repaint_interval(Phase::Restarting), milliseconds(33));
  EXPECT_EQ(repaint_interval(Phase::Ready), milliseconds(100));
  EXPECT_EQ(repaint_interval(Phase::Failed), milliseconds(100));
  EXPECT_EQ(repaint_interval(Phase::ChooseInstallLocation), milliseconds(100));
}

// Both the phase and the flag are needed; neither closes the window alone.
TEST(FrameRules, WindowClosesForARestartOnlyOnceTheNewLauncherShows) {
  LauncherState state;
  state.phase = Phase::Restarting;
  EXPECT_FALSE(closes_for_restart(state));  // still waiting for the new launcher's first frame
  state.handed_over = true;
  EXPECT_TRUE(closes_for_restart(state));
  state.phase = Phase::Checking;  // a handed-over flag left from nowhere does not close it
  EXPECT_FALSE(closes_for_restart(state));
}

// The first argument marks a live run; without it even a Checking frame counts. The third holds
// back ChooseInstallLocation but not Ready.
TEST(FrameRules, LiveRunsCountFramesOnlyOnceSettled) {
  EXPECT_TRUE(counts_towards_screenshot(false, Phase::Checking, false));
  EXPECT_FALSE(counts_towards_screenshot(true, Phase::Checking, false));
  EXPECT_FALSE(counts_towards_screenshot(true, Phase::Downloading, false));
  EXPECT_FALSE(counts_towards_screenshot(true, Phase::Restarting, false));
  EXPECT_TRUE(counts_towards_screenshot(true, Phase::Ready, true));
  EXPECT_TRUE(counts_towards_screenshot(true, Phase::Failed, false));
  EXPECT_TRUE(counts_towards_screenshot(true, Phase::ChooseInstallLocation, false));
  EXPECT_FALSE(counts_towards_screenshot(true, Phase::ChooseInstallLocation, true));
}

// Only the last extension of the last path component decides, in either case, and it needs a name
// before it: ".png" alone has no format, "shot.png.bak" ends in an unknown one, and the dot in
// "dir.png/shot" belongs to the folder.
TEST(FrameRules, ImageFormatFromExtension) {
  const std::pair<std::string_view, std::optional<ImageFormat>> cases[] = {
      {"shot.png", ImageFormat::Png},  {"dir.x/shot.PNG", ImageFormat::Png},
      {"a.apng", ImageFormat::Png},    {"shot.JPG", ImageFormat::Jpeg},
      {"s.jpeg", ImageFormat::Jpeg},   {"s.Jfif", ImageFormat::Jpeg},
      {"a.tar.png", ImageFormat::Png}, {"C:\\shots\\a.jpg", ImageFormat::Jpeg},
      {"shot.txt", std::nullopt},      {"", std::nullopt},
      {"shot", std::nullopt},          {".png", std::nullopt},
      {"dir/.png", std::nullopt},      {"..", std::nullopt},
      {"shot.", std::nullopt},         {"shot.png.bak", std::nullopt},
      {"dir.png/shot", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(image_format_for(path), expected) << path;
}

TEST(SampleStates, TableOfStates) {
  for (const char* name : {"setup", "setup_invalid_path", "ready", "ready_note", "downloading",
                           "failed", "", "Ready", "checking"}) {
    const LauncherState state = make_sample_state(name);
    EXPECT_EQ(state.game_version, "0.2.1") << name;
    ASSERT_EQ(state.patch_notes.size(), 5u) << name;
    EXPECT_FALSE(state.game_exe.has_value()) << name;
  }
  // Lengths catch most edits to the sample notes without repeating their text; a change that keeps
  // the length passes.
  const size_t lengths[] = {77, 88, 30, 37, 63};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(kSamplePatchNotes[i].size(), lengths[i]);
  EXPECT_TRUE(kSamplePatchNotes[4].starts_with("Fixed: "));

  const LauncherState setup = make_sample_state("setup");
  EXPECT_EQ(setup.phase, Phase::ChooseInstallLocation);
  // MB here is 1024 * 1024 bytes: 148,900,000 / 1,048,576 is 142.0. Changing the byte count below
  // means changing this text.
  EXPECT_EQ(setup.status, "Vantir Online needs 142.0 MB of free space.");
  EXPECT_EQ(setup.required_bytes, 148'900'000u);
  // 24 is the length of the expected prefix; what follows it is left open.
  EXPECT_EQ(make_sample_state("ready_note").notice.substr(0, 24), "Launcher update skipped:");
  const LauncherState downloading = make_sample_state("downloading");
  EXPECT_EQ(downloading.phase, Phase::Downloading);
  EXPECT_EQ(downloading.downloaded_bytes, 61'400'000u);
  EXPECT_EQ(downloading.total_bytes, 148'900'000u);
  EXPECT_EQ(make_sample_state("failed").phase, Phase::Failed);
  // Names are case-sensitive: anything unknown is the checking sample.
  EXPECT_EQ(make_sample_state("Ready").phase, Phase::Checking);
  EXPECT_EQ(make_sample_state("Ready").status, "Checking files\u2026 212/431");
}

}  // namespace
}  // namespace vantir
