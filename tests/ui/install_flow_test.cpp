// The first-run flow in the real window under a private X server, driven with xdotool against
// a loopback update server: the folder field and its messages, the picker, Install, Play.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/child_process.h"
#include "support/record_run.h"
#include "support/test_server.h"
// Last: it includes Xlib.
#include "support/launcher_window.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& data) {
  platform::Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish_hex();
}

using test::eventually;
using test::LauncherProcess;

class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    char pattern[] = "/tmp/vantir-flow-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"home", "data", "desktop", "menu", "games"}) {
      fs::create_directories(dir_ / sub);
    }
    driver_.emplace(display_.name());
    ASSERT_TRUE(driver_->connected());
  }
  void TearDown() override {
    driver_.reset();
    fs::remove_all(dir_);
  }

  std::string xdotool(std::vector<std::string> args) { return driver_->xdotool(std::move(args)); }
  std::string find_window(const std::string& title) { return driver_->find_window(title); }
  void click(int x, int y) {
    driver_->set_window(window_);
    driver_->click(x, y);
  }

  void replace_path(const std::string& text) {
    click(600, 274);
    std::this_thread::sleep_for(300ms);
    // The toolkit samples held keys once per frame: a tap between two frames would be missed.
    xdotool({"keydown", "ctrl+a"});
    std::this_thread::sleep_for(300ms);
    xdotool({"keyup", "ctrl+a"});
    xdotool({"type", "--delay", "5", text});
    // The check runs in the next frame; a frame comes at least every 100 ms.
    std::this_thread::sleep_for(800ms);
  }

  // Pixels of the message area that are drawn in the error red.
  int red_message_pixels() {
    return pixels_where(458, 298, 460, 40, [](int r, int g, int b) {
      return r > 180 && g < 140 && b < 130 && r - g > 80;
    });
  }

  // The recording game as the only file of release 0.2.1.
  void serve_game(test::TestServer& server) {
    const std::string game = read_file(VANTIR_RECORD_RUN);
    ASSERT_FALSE(game.empty());
    server.set("/manifest.json",
               {.body = R"({"version": "0.2.1", "news": ["Fixed: the test flow."], "platforms": {
                 "linux": {"launch": "bin/game", "files": [{"path": "bin/game", "size": )" +
                        std::to_string(game.size()) + R"(, "sha256": ")" + sha256_of(game) +
                        R"(", "exec": true}]}}})",
                .content_type = "application/json"});
    server.set("/linux/bin/game", {.body = game});
  }

  std::vector<std::string> launcher_env(const std::string& base) const {
    return test::environment_with({
        {"DISPLAY", display_.name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
        {"VANTIR_LAUNCHER_DATA", (dir_ / "data").string()},
        {"VANTIR_LAUNCHER_BASE", base},
        {"VANTIR_DESKTOP_DIR", (dir_ / "desktop").string()},
        {"VANTIR_START_MENU_DIR", (dir_ / "menu").string()},
        {"VANTIR_RECORD_FILE", (dir_ / "record").string()},
        // GTK's picker without a session bus or settings daemon.
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_USE_PORTAL", std::nullopt},
    });
  }

  template <class F>
  int pixels_where(int x, int y, int width, int height, F wanted) {
    driver_->set_window(window_);
    return driver_->pixels_where(x, y, width, height, wanted);
  }

  void press(const std::string& key) { driver_->press(key); }

  // Gold pixels along the left side of the focus ring around Play or Install.
  int action_focus_ring_pixels() {
    return pixels_where(728, 455, 2, 66, [](int r, int g, int b) {
      return std::abs(r - 227) < 30 && std::abs(g - 194) < 30 && std::abs(b - 122) < 30;
    });
  }

  // The notice's gold letters at the top right, and the bronze right edge of the small Retry
  // button under them: shown only while the kept release is offered.
  bool shows_offline_notice() {
    const int letters = pixels_where(650, 28, 296, 18, [](int r, int g, int b) {
      return r > 150 && g > 120 && b < 110 && r - b > 70;
    });
    const int edge = pixels_where(944, 40, 1, 90, [](int r, int g, int b) {
      return std::abs(r - 201) < 30 && std::abs(g - 163) < 30 && std::abs(b - 92) < 30;
    });
    return letters > 40 && edge > 15;
  }

  test::PrivateDisplay display_;
  fs::path dir_;
  std::optional<test::WindowDriver> driver_;
  std::string window_;
};

TEST_F(InstallFlow, TypeAFolderInstallAndPlay) {
  test::TestServer server;
  serve_game(server);
  const auto env = launcher_env(server.url("/"));
  LauncherProcess launcher(env, dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());

  ASSERT_TRUE(eventually([&] { return !(window_ = find_window("^Vantir Online$")).empty(); }));
  // The first run asks where to install as soon as it has the manifest.
  ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; }));
  std::this_thread::sleep_for(1s);
  xdotool({"windowfocus", window_});

  // Browse opens the picker with its title, owned by the window; cancelling changes nothing.
  click(868, 274);
  std::string picker;
  ASSERT_TRUE(eventually(
      [&] { return !(picker = find_window("^Choose where to install Vantir Online$")).empty(); }));
  std::this_thread::sleep_for(500ms);
  xdotool({"windowfocus", picker});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(
      eventually([&] { return find_window("^Choose where to install Vantir Online$").empty(); }));
  xdotool({"windowfocus", window_});

  // A relative path is refused in red; a full path clears the message.
  replace_path("Games/Vantir Online");
  EXPECT_GT(red_message_pixels(), 50);
  const fs::path target = dir_ / "games" / "Vantir Online";
  replace_path(target.string());
  EXPECT_EQ(red_message_pixels(), 0);

  // Install starts the run into that folder; Play is enabled once it is Ready and starts the game.
  click(836, 488);
  EXPECT_TRUE(eventually(
      [&] {
        if (fs::exists(dir_ / "record")) return true;
        click(836, 488);
        return false;
      },
      60s));
  const auto record = test::wait_for_record(dir_ / "record", 1s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(fs::path(record->cwd), target / "bin");
  EXPECT_TRUE(record->args.empty());

  // The window closes after the game has started.
  EXPECT_EQ(launcher.wait(10s), 0) << read_file(dir_ / "launcher.log");
  EXPECT_TRUE(fs::exists(target / "bin" / "game"));
}

TEST_F(InstallFlow, WithoutTheServerTheKeptReleaseStillPlays) {
  const fs::path game_dir = dir_ / "games" / "Vantir Online";
  fs::create_directories(game_dir);
  std::ofstream(dir_ / "data" / "install.json")
      << R"({"game_dir": ")" << game_dir.string() << R"("})";
  {
    std::optional<test::TestServer> server(std::in_place);
    serve_game(*server);
    LauncherProcess first(launcher_env(server->url("/")), dir_ / "first.log");
    ASSERT_TRUE(first.started());
    // The release is kept just before the run reports Ready.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "data" / "kept_manifest.json"); }, 60s));
  }

  // The server is gone: the window offers the kept release, with the notice.
  LauncherProcess launcher(launcher_env("http://127.0.0.1:9/"), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(eventually([&] { return !(window_ = find_window("^Vantir Online$")).empty(); }));
  xdotool({"windowfocus", window_});
  EXPECT_TRUE(eventually([&] { return shows_offline_notice(); }))
      << read_file(dir_ / "launcher.log");

  click(836, 488);
  const auto record = test::wait_for_record(dir_ / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(fs::path(record->cwd), game_dir / "bin");
  EXPECT_EQ(launcher.wait(10s), 0) << read_file(dir_ / "launcher.log");
}

TEST_F(InstallFlow, AFirstRunWithoutTheServerStillFails) {
  LauncherProcess launcher(launcher_env("http://127.0.0.1:9/"), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(eventually([&] { return !(window_ = find_window("^Vantir Online$")).empty(); }));
  // The failure's red label, and no offer.
  EXPECT_TRUE(eventually([&] {
    return pixels_where(24, 456, 176, 22,
                        [](int r, int g, int) { return r > 90 && r * 10 > g * 18; }) > 20;
  }));
  EXPECT_FALSE(shows_offline_notice());
  EXPECT_FALSE(fs::exists(dir_ / "data" / "kept_manifest.json"));
}

TEST_F(InstallFlow, TheKeyboardAloneInstallsAndPlays) {
  test::TestServer server;
  serve_game(server);
  LauncherProcess launcher(launcher_env(server.url("/")), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(eventually([&] { return !(window_ = find_window("^Vantir Online$")).empty(); }));
  ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; }));
  std::this_thread::sleep_for(1s);
  xdotool({"windowfocus", window_});

  // Tab into the path field edits it; Tab leaves it for Browse, then the two shortcut boxes
  // (Space clears the desktop one), then Install.
  press("Tab");
  xdotool({"keydown", "ctrl+a"});
  std::this_thread::sleep_for(300ms);
  xdotool({"keyup", "ctrl+a"});
  const fs::path target = dir_ / "games" / "Keyed";
  xdotool({"type", "--delay", "5", target.string()});
  for (const char* key : {"Tab", "Tab", "space", "Tab", "Tab"}) press(key);
  EXPECT_GT(action_focus_ring_pixels(), 40);
  press("Return");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "data" / "kept_manifest.json"); }, 60s));
  std::this_thread::sleep_for(500ms);

  // Ready: Tab reaches Play, Enter starts the game.
  EXPECT_EQ(action_focus_ring_pixels(), 0);
  press("Tab");
  EXPECT_GT(action_focus_ring_pixels(), 40);
  press("Return");
  const auto record = test::wait_for_record(dir_ / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(fs::path(record->cwd), target / "bin");
  EXPECT_EQ(launcher.wait(10s), 0) << read_file(dir_ / "launcher.log");
  EXPECT_TRUE(fs::is_empty(dir_ / "desktop"));
  EXPECT_FALSE(fs::is_empty(dir_ / "menu"));
}

}  // namespace
}  // namespace vantir
