// The launcher window run off-screen in screenshot mode under a private X server: the pictures
// of the sample states, the screenshot failures, and the start without a display.
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/spawn.h"
#include "support/child_process.h"
#include "support/test_folder.h"
#include "support/test_server.h"
#include "world_texts.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

struct Pixel {
  int r, g, b;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> data{nullptr, stbi_image_free};

  Pixel at(int x, int y) const {
    const unsigned char* p = data.get() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

Picture read_picture(const fs::path& path) {
  Picture picture;
  int channels = 0;
  picture.data.reset(stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 4));
  return picture;
}

bool near(Pixel p, Pixel q, int tolerance) {
  return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
         std::abs(p.b - q.b) <= tolerance;
}

bool bronze_like(Pixel p) {
  return near(p, {201, 163, 92}, 30);
}

// The colour of a vertical two-colour gradient over [top, bottom) at pixel row y.
Pixel gradient_at(Pixel first, Pixel second, float top, float bottom, int y) {
  const float t = (y + 0.5f - top) / (bottom - top);
  auto mix = [t](int a, int b) { return static_cast<int>(a + (b - a) * t + 0.5f); };
  return {mix(first.r, second.r), mix(first.g, second.g), mix(first.b, second.b)};
}

class Window : public test::SharedDisplaySuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    dir_ = fs::temp_directory_path() /
           ("vantir-window-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Environment = std::map<std::string, std::optional<std::string>>;

  test::ChildResult launch(std::vector<std::string> args,
                           std::optional<std::string> display = std::nullopt,
                           const Environment& extra_env = {}) {
    args.insert(args.begin(), VANTIR_LAUNCHER_PATH);
    Environment changes = {
        {"DISPLAY", display ? display : display_->name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (dir_ / "home").string()},
        {"VANTIR_LAUNCHER_DATA", (dir_ / "data").string()},
        // Sample states never go online; a live run that did would fail fast here.
        {"VANTIR_LAUNCHER_BASE", "http://127.0.0.1:9/"},
    };
    for (const auto& [name, value] : extra_env) changes[name] = value;
    return test::run_child(args, test::environment_with(changes));
  }

  // Renders a sample state and reads the picture back.
  Picture shoot(const std::string& state, const std::string& file = "shot.png",
                std::vector<std::string> extra = {}, const Environment& extra_env = {}) {
    const fs::path path = dir_ / file;
    std::vector<std::string> args = {"--screenshot=" + path.string(), "--fake-state=" + state};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ChildResult run = launch(args, std::nullopt, extra_env);
    EXPECT_EQ(run.exit_status, 0) << run.error_output;
    EXPECT_EQ(run.error_output, "");
    Picture picture = read_picture(path);
    EXPECT_NE(picture.data, nullptr) << state;
    return picture;
  }

  fs::path dir_;
};

const Pixel kPrimaryTop{0xBE, 0x8E, 0x40}, kPrimaryBottom{0x6C, 0x4A, 0x1E};
const Pixel kDisabledTop{0x2E, 0x27, 0x20}, kDisabledBottom{0x1B, 0x16, 0x12};
// Pixels in the phase label's box with the hue of error red (240, 107, 97): the thin letters
// blend into the dark background, but red stays more than twice as strong as green, while
// gold (227, 194, 122) has a ratio of 1.2.
int error_red_pixels(const Picture& p) {
  int count = 0;
  for (int y = 456; y < 478; ++y) {
    for (int x = 24; x < 200; ++x) {
      const Pixel q = p.at(x, y);
      count += q.r > 90 && q.r * 10 > q.g * 18 ? 1 : 0;
    }
  }
  return count;
}

// Pixels along the top border of the Retry button, (597,471) to (710,471).
int retry_border_pixels(const Picture& p) {
  int count = 0;
  for (int x = 600; x < 708; ++x) count += bronze_like(p.at(x, 471)) ? 1 : 0;
  return count;
}

// Bronze pixels along the right border of the small Retry button under a notice, x = 944.
int header_retry_border_pixels(const Picture& p) {
  int count = 0;
  for (int y = 40; y < 130; ++y) count += bronze_like(p.at(944, y)) ? 1 : 0;
  return count;
}

TEST_F(Window, EverySampleStateAtScaleOne) {
  struct Case {
    const char* state;
    bool play_enabled;
    bool failed;
    bool bar_full;
    bool header_retry = false;
  };
  const Case cases[] = {
      {"ready", true, false, true},
      {"ready_note", true, false, true},
      {"ready_offline", true, false, true, true},
      {"ready_preload", true, false, true},
      // Pause takes the disabled Play's place while downloading.
      {"downloading", true, false, false},
      {"paused", true, false, false},
      {"repair", false, false, false},
      {"failed", false, true, false},
      {"game_start_failed", false, true, false},
      {"checking", false, false, false},
      {"Ready", false, false, false},
      // The default folder passes the folder check, so Install is enabled; X:\ is refused.
      {"setup", true, false, false},
      {"setup_invalid_path", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const Picture p = shoot(c.state);
    ASSERT_EQ(p.width, 960);
    ASSERT_EQ(p.height, 540);

    // The window's edges lie under the dark gradients.
    for (const auto& [x, y] : {std::pair{0, 0}, {959, 0}, {0, 539}, {480, 539}, {959, 539}}) {
      const Pixel edge = p.at(x, y);
      EXPECT_LT(std::max({edge.r, edge.g, edge.b}), 48) << x << "," << y;
    }

    EXPECT_EQ(error_red_pixels(p) > 20, c.failed);
    EXPECT_EQ(retry_border_pixels(p) > 80, c.failed);
    EXPECT_EQ(header_retry_border_pixels(p) > 15, c.header_retry);

    // The Play (or Install) button's body, left of its label, at row 488.
    const Pixel body = p.at(745, 488);
    if (c.failed) {
      EXPECT_FALSE(near(body, gradient_at(kDisabledTop, kDisabledBottom, 458, 518, 488), 4));
      EXPECT_FALSE(near(body, gradient_at(kPrimaryTop, kPrimaryBottom, 458, 518, 488), 12));
    } else if (c.play_enabled) {
      EXPECT_TRUE(near(body, gradient_at(kPrimaryTop, kPrimaryBottom, 458, 518, 488), 6));
    } else {
      EXPECT_TRUE(near(body, gradient_at(kDisabledTop, kDisabledBottom, 458, 518, 488), 4));
    }

    // The right end of the progress track: filled in Ready only (no bar at all in the
    // install and failure bands).
    // While checking, the moving light band follows the clock and may pass this pixel.
    const bool moving_band = std::string_view(c.state) == "checking" ||
                             std::string_view(c.state) == "Ready" ||
                             std::string_view(c.state) == "repair";
    const Pixel bar_end = p.at(700, 490);
    if (!moving_band) {
      EXPECT_EQ(bar_end.r > 150 && bar_end.g > 110, c.bar_full);
    }
    if (c.bar_full) {
      // The highlight along the fill's top adds premultiplied light (160, 160, 160, 90): over
      // the fill it reaches white, where an unpremultiplied white at alpha 90 would not.
      EXPECT_GT(p.at(400, 485).b, 240);
    }
  }
}

// Light text pixels in a rectangle of the picture.
int text_pixels(const Picture& p, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Pixel q = p.at(x, y);
      count += q.r > 140 && q.g > 125 && q.b > 100 ? 1 : 0;
    }
  }
  return count;
}

TEST_F(Window, RateMenuAndDialogSamples) {
  struct Case {
    const char* state;
    bool rate;    // the rate and time left under the bar's right end
    bool menu;    // the menu's entries under the Menu button
    bool dimmed;  // a dialog dims the view behind it
  };
  const Case cases[] = {
      {"downloading", true, false, false}, {"paused", false, false, false},
      {"menu", false, true, false},        {"uninstall", false, false, true},
      {"speed_limit", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const Picture p = shoot(c.state);
    ASSERT_EQ(p.width, 960);
    EXPECT_EQ(text_pixels(p, 580, 508, 712, 524) > 40, c.rate);
    EXPECT_EQ(text_pixels(p, 40, 62, 240, 232) > 300, c.menu);
    // The action button's body, left of its label.
    const Pixel body = p.at(745, 488);
    const Pixel bright = gradient_at(kPrimaryTop, kPrimaryBottom, 458, 518, 488);
    if (c.dimmed) {
      EXPECT_LT(body.r, bright.r / 2);
    } else if (std::string_view(c.state) != "menu") {
      EXPECT_TRUE(near(body, bright, 6));
    }
  }
}

TEST_F(Window, DownloadingAtScaleTwoAsJpeg) {
  const Picture p = shoot("downloading", "shot.JPG", {"--scale=2"});
  ASSERT_EQ(p.width, 1920);
  ASSERT_EQ(p.height, 1080);
  // 61,400,000 of 148,900,000 bytes: the fill ends at x = 28 + 0.412 x 680 = 308 points.
  const Pixel filled = p.at(2 * 200, 2 * 490);
  const Pixel empty = p.at(2 * 400, 2 * 490);
  EXPECT_GT(filled.r, 150);
  EXPECT_LT(empty.r, 40);
  EXPECT_TRUE(
      near(p.at(2 * 745, 2 * 488), gradient_at(kPrimaryTop, kPrimaryBottom, 458, 518, 488), 8));
}

TEST_F(Window, ScaleThatIsNotANumberRendersAtScaleOne) {
  const Picture p = shoot("ready", "shot.png", {"--scale=abc"});
  EXPECT_EQ(p.width, 960);
  EXPECT_EQ(p.height, 540);
}

TEST_F(Window, FirstScreenshotArgumentWins) {
  const test::ChildResult run =
      launch({"--screenshot=" + (dir_ / "a.png").string(),
              "--screenshot=" + (dir_ / "b.png").string(), "--fake-state=ready"});
  EXPECT_EQ(run.exit_status, 0) << run.error_output;
  EXPECT_TRUE(fs::exists(dir_ / "a.png"));
  EXPECT_FALSE(fs::exists(dir_ / "b.png"));
}

TEST_F(Window, ScreenshotFailuresAreReportedAndTheWindowStillCloses) {
  const std::pair<std::string, std::string> cases[] = {
      {"--screenshot=" + (dir_ / "shot.txt").string(), "shot.txt"},
      {"--screenshot=", ""},
      {"--screenshot=" + (dir_ / "missing" / "shot.png").string(), "missing"},
  };
  for (const auto& [arg, name] : cases) {
    SCOPED_TRACE(arg);
    const test::ChildResult run = launch({arg, "--fake-state=failed"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.error_output.starts_with("screenshot failed: ")) << run.error_output;
    EXPECT_GT(run.error_output.size(), std::string("screenshot failed: \n").size());
    EXPECT_TRUE(run.error_output.ends_with("\n"));
    if (!name.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / name));
    }
  }
  // Nothing was written anywhere in the test's folder besides the launcher's own data.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_TRUE(entry.path().filename() == "home" || entry.path().filename() == "data")
        << entry.path();
  }
}

TEST_F(Window, LiveRunTakesThePictureOnceTheRunHasSettled) {
  // The update server's address refuses connections: the run ends in Failed, and only then
  // is the picture taken.
  const Picture p = shoot("live");
  ASSERT_EQ(p.width, 960);
  EXPECT_GT(error_red_pixels(p), 20);
  EXPECT_GT(retry_border_pixels(p), 80);
}

// The largest difference of any colour channel between two pictures of the same size.
int largest_difference(const Picture& a, const Picture& b) {
  int largest = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Pixel p = a.at(x, y), q = b.at(x, y);
      largest = std::max({largest, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  }
  return largest;
}

// Drivers that offer only OpenGL 3.0 or 2.1 (Mesa's override plays them) get the same window.
TEST_F(Window, OlderOpenGLVersionsDrawTheSamePicture) {
  const Picture reference = shoot("ready");
  ASSERT_EQ(reference.width, 960);
  for (const char* version : {"3.0", "2.1"}) {
    SCOPED_TRACE(version);
    const Picture p = shoot("ready", std::string("gl") + version + ".png", {},
                            {{"MESA_GL_VERSION_OVERRIDE", version}});
    ASSERT_EQ(p.width, 960);
    ASSERT_EQ(p.height, 540);
    EXPECT_LE(largest_difference(reference, p), 4);
  }
  // Below what any renderer draws with, the window does not open.
  const test::ChildResult run = launch({"--screenshot=" + (dir_ / "old.png").string()},
                                       std::nullopt, {{"MESA_GL_VERSION_OVERRIDE", "1.5"}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.error_output.starts_with("Error: cannot open the window")) << run.error_output;
}

// A live run whose news is in Russian, Greek, Vietnamese, Chinese and Japanese, with the
// install folder under a Cyrillic or a Chinese name: the picture is taken once the run asks
// where to install. Without any system font the window still opens and draws, with
// replacement glyphs where the Chinese and Japanese letters would be.
TEST_F(Window, NewsAndInstallPathsOfEveryScript) {
  std::string news;
  for (const char* line : test::kWorldNews)
    news += std::string(news.empty() ? "" : ", ") + "\"" + line + "\"";
  test::TestServer server;
  server.set(
      "/manifest.json", {.body = R"({"version": "0.2.1", "news": [)" + news + R"(], "platforms": {
                 "linux": {"launch": "game", "files": [{"path": "game", "size": 3,
                 "sha256": ")" + test::sha256_of("abc") +
                                 R"("}]}}})",
                         .content_type = "application/json"});
  const fs::path no_fonts = dir_ / "no-fonts.conf";
  std::ofstream(no_fonts) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";

  struct Case {
    const char* folder;
    bool system_fonts;
  };
  std::optional<Picture> with_fonts;
  for (const Case& c : {Case{test::kCyrillicFolder, true}, Case{test::kChineseFolder, true},
                        Case{test::kCyrillicFolder, false}}) {
    SCOPED_TRACE(std::string(c.folder) + (c.system_fonts ? "" : ", no system fonts"));
    Environment env = {{"VANTIR_LAUNCHER_BASE", server.url("/")},
                       {"VANTIR_LAUNCHER_DATA", (dir_ / c.folder / "Vantir").string()}};
    if (!c.system_fonts) env["FONTCONFIG_FILE"] = no_fonts.string();
    const std::string file = std::string(c.system_fonts ? "fonts-" : "none-") + c.folder + ".png";
    Picture p = shoot("live", file, {}, env);
    ASSERT_EQ(p.width, 960);
    // The install panel is up: its Install button is enabled for the default folder.
    EXPECT_TRUE(near(p.at(745, 488), gradient_at(kPrimaryTop, kPrimaryBottom, 458, 518, 488), 6));
    if (const char* keep = std::getenv("VANTIR_KEEP_PICTURES")) {
      fs::copy_file(dir_ / file, fs::path(keep) / file, fs::copy_options::overwrite_existing);
    }
    if (c.system_fonts && !with_fonts) {
      with_fonts = std::move(p);
    } else if (!c.system_fonts) {
      // The news panel differs where the Chinese and Japanese lines are.
      int differing = 0;
      for (int y = 190; y < 430; ++y) {
        for (int x = 30; x < 400; ++x) {
          const Pixel a = with_fonts->at(x, y), b = p.at(x, y);
          differing += std::abs(a.r - b.r) + std::abs(a.g - b.g) > 60 ? 1 : 0;
        }
      }
      EXPECT_GT(differing, 200);
    }
  }
}

// Answered before any window: without a display a window would end in "Error: ".
TEST_F(Window, HelpAndUnknownOptionsAreAnsweredWithoutAWindow) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string_view output_starts;
    std::string errors;
  };
  const std::string shot = (dir_ / "a.png").string();
  const Case cases[] = {
      {{"--help"},
       0,
       "Usage: VantirLauncher [--uninstall | --background | --version | --help]\n",
       ""},
      {{"-h", "--uninstall"}, 0, "Usage: VantirLauncher", ""},
      {{"--bogus"},
       2,
       "",
       "VantirLauncher: unknown option \"--bogus\"; VantirLauncher --help lists the options\n"},
      {{"--screenshot=" + shot, "--fake-state=ready", "--sacle=2", "--help"},
       2,
       "",
       "VantirLauncher: unknown option \"--sacle=2\"; VantirLauncher --help lists the options\n"},
      {{"game.pck"},
       2,
       "",
       "VantirLauncher: unexpected argument \"game.pck\"; VantirLauncher --help lists the "
       "options\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    platform::SpawnOptions options;
    options.program = VANTIR_LAUNCHER_PATH;
    options.args = c.args;
    options.extra_env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                         {"VANTIR_LAUNCHER_DATA", (dir_ / "data").string()},
                         {"VANTIR_LAUNCHER_BASE", "http://127.0.0.1:9/"}};
    const auto ran = platform::run_and_capture(options);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->exit_code, c.exit_code);
    EXPECT_TRUE(ran->standard_output.starts_with(c.output_starts)) << ran->standard_output;
    if (c.exit_code == 0) {
      EXPECT_NE(ran->standard_output.find("--screenshot=FILE"), std::string::npos);
    } else {
      EXPECT_EQ(ran->standard_output, "");
    }
    EXPECT_EQ(ran->standard_error, c.errors);
  }
  EXPECT_FALSE(fs::exists(dir_ / "a.png"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(Window, WithoutADisplayTheShellReportsAnError) {
  const test::ChildResult run = launch({"--screenshot=" + (dir_ / "a.png").string()}, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.error_output.starts_with("Error: ")) << run.error_output;
  EXPECT_FALSE(fs::exists(dir_ / "a.png"));

  // Normal mode too.
  const test::ChildResult normal = launch({}, "");
  EXPECT_EQ(normal.exit_status, 1);
  EXPECT_TRUE(normal.error_output.starts_with("Error: ")) << normal.error_output;
}

}  // namespace
}  // namespace vantir
