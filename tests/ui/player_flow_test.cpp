// The launcher as players use it, in the real window under a private X server, driven with
// xdotool against a loopback update server: pause and resume, the menu, repair, uninstall.
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/child_process.h"
#include "support/test_server.h"
// Last: it includes Xlib.
#include "support/launcher_window.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::LauncherProcess;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& data) {
  platform::Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish_hex();
}

constexpr const char* kWorld = "/linux/data/world.pck";

class PlayerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    char pattern[] = "/tmp/vantir-player-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    game_dir_ = dir_ / "games" / "Vantir Online";
    for (const fs::path& sub :
         {dir_ / "home", dir_ / "data", dir_ / "desktop", dir_ / "menu", game_dir_}) {
      fs::create_directories(sub);
    }
    // Installed here before: the runs go straight to the files.
    std::ofstream(dir_ / "data" / "install.json")
        << R"({"game_dir": ")" << game_dir_.string() << R"("})";
    driver_.emplace(display_.name());
    ASSERT_TRUE(driver_->connected());
  }
  void TearDown() override {
    driver_.reset();
    fs::remove_all(dir_);
  }

  // Release 0.2.1: a small game program and a world file of `world_size` bytes.
  void serve_release(size_t world_size) {
    world_.resize(world_size);
    for (size_t i = 0; i < world_size; ++i) world_[i] = test::generated_byte(i);
    const std::string game = "#!/bin/sh\n";
    server_.set("/manifest.json",
                {.body = R"({"version": "0.2.1", "news": ["Fixed: the test flow."], "platforms": {
                  "linux": {"launch": "bin/game", "files": [
                    {"path": "bin/game", "size": )" +
                         std::to_string(game.size()) + R"(, "sha256": ")" + sha256_of(game) +
                         R"(", "exec": true},
                    {"path": "data/world.pck", "size": )" +
                         std::to_string(world_.size()) + R"(, "sha256": ")" + sha256_of(world_) +
                         R"("}]}}})",
                 .content_type = "application/json"});
    server_.set("/linux/bin/game", {.body = game});
    server_.set(kWorld, {.body = world_});
  }

  std::vector<std::string> launcher_env() const {
    return test::environment_with({
        {"DISPLAY", display_.name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string()},
        {"VANTIR_LAUNCHER_DATA", (dir_ / "data").string()},
        {"VANTIR_LAUNCHER_BASE", server_.url("/")},
        {"VANTIR_DESKTOP_DIR", (dir_ / "desktop").string()},
        {"VANTIR_START_MENU_DIR", (dir_ / "menu").string()},
    });
  }

  // The release is kept just before the run reports Ready.
  bool ready() const { return fs::exists(dir_ / "data" / "kept_manifest.json"); }

  // Requests for the world file, in order.
  std::vector<test::RecordedRequest> world_requests() const {
    std::vector<test::RecordedRequest> found;
    for (const auto& request : server_.requests()) {
      if (request.target.starts_with(kWorld)) found.push_back(request);
    }
    return found;
  }

  // Parchment and pale gold pixels where the menu's entries are written.
  int menu_text_pixels() const {
    return driver_->pixels_where(40, 62, 200, 170,
                                 [](int r, int g, int b) { return r > 200 && g > 185 && b > 140; });
  }

  test::PrivateDisplay display_;
  test::TestServer server_;
  fs::path dir_;
  fs::path game_dir_;
  std::string world_;
  std::optional<test::WindowDriver> driver_;
};

TEST_F(PlayerFlow, PauseThenResumeFetchesNoByteTwice) {
  // 6 MB at the player's limit of 1 MB/s: long enough to pause in the middle.
  serve_release(6 << 20);
  std::ofstream(dir_ / "data" / "settings.json") << R"({"max_download_rate": 1048576})";
  LauncherProcess launcher(launcher_env(), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(driver_->find_launcher());

  const fs::path part = game_dir_ / "data" / "world.part";
  ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > (1 << 20); }));
  driver_->click(836, 488);  // Pause
  std::this_thread::sleep_for(1500ms);
  const uintmax_t held = fs::file_size(part);
  const size_t requests = world_requests().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fs::file_size(part), held);
  EXPECT_EQ(world_requests().size(), requests);
  EXPECT_LT(held, world_.size());

  driver_->click(836, 488);  // Resume
  ASSERT_TRUE(eventually([&] { return ready(); }, 30s)) << read_file(dir_ / "launcher.log");
  EXPECT_EQ(read_file(game_dir_ / "data" / "world.pck"), world_);
  // The resumed request starts where the part file ended; a retry after it (a slow machine can
  // trip the stall guard) goes on from further still, and nothing is fetched whole again.
  const auto all = world_requests();
  std::string seen;
  for (const auto& request : all) seen += " [" + request.header("Range") + "]";
  ASSERT_GT(all.size(), requests) << seen;
  EXPECT_EQ(all[requests].header("Range"), "bytes=" + std::to_string(held) + "-") << seen;
  uintmax_t from = held;
  for (size_t i = requests + 1; i < all.size(); ++i) {
    const std::string range = all[i].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << seen;
    const uintmax_t start = std::stoull(range.substr(6));
    EXPECT_GT(start, from) << seen;
    from = start;
  }
}

TEST_F(PlayerFlow, MenuByMouseClosesWithEscapeAndRepairsADamagedFile) {
  serve_release(256 << 10);
  LauncherProcess launcher(launcher_env(), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(driver_->find_launcher());
  ASSERT_TRUE(eventually([&] { return ready(); }, 30s)) << read_file(dir_ / "launcher.log");
  std::this_thread::sleep_for(500ms);

  const int closed = menu_text_pixels();
  driver_->click(64, 28);  // Menu
  EXPECT_TRUE(eventually([&] { return menu_text_pixels() > closed + 300; }, 3s));
  driver_->press("Escape");
  EXPECT_TRUE(eventually([&] { return menu_text_pixels() < closed + 50; }, 3s));

  // Damaged in place: same size, same modification time, so only hashing finds it.
  const fs::path world = game_dir_ / "data" / "world.pck";
  const auto time = fs::last_write_time(world);
  std::string damaged = world_;
  damaged[1000] ^= 0x5A;
  std::ofstream(world, std::ios::binary | std::ios::trunc) << damaged;
  fs::last_write_time(world, time);
  const size_t before = world_requests().size();

  driver_->click(64, 28);
  ASSERT_TRUE(eventually([&] { return menu_text_pixels() > closed + 300; }, 3s));
  driver_->click(120, 77);  // Verify and repair files
  EXPECT_TRUE(eventually([&] { return read_file(world) == world_; }, 30s))
      << read_file(dir_ / "launcher.log");
  EXPECT_EQ(world_requests().size(), before + 1);
}

TEST_F(PlayerFlow, UninstallFromTheMenuStopsTheDownloadFirst) {
  serve_release(6 << 20);
  std::ofstream(dir_ / "data" / "settings.json") << R"({"max_download_rate": 1048576})";
  LauncherProcess launcher(launcher_env(), dir_ / "launcher.log");
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(driver_->find_launcher());
  const fs::path part = game_dir_ / "data" / "world.part";
  ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > (1 << 20); }));

  const int closed = menu_text_pixels();
  driver_->click(64, 28);  // Menu
  // Fewer entries are lit than when the game is ready: a repair waits for the run's end.
  ASSERT_TRUE(eventually([&] { return menu_text_pixels() > closed + 150; }, 3s));
  driver_->click(120, 247);  // Uninstall…
  std::this_thread::sleep_for(500ms);
  driver_->click(531, 354);  // Uninstall
  EXPECT_TRUE(eventually([&] { return !fs::exists(game_dir_); }, 15s))
      << read_file(dir_ / "launcher.log");
  std::this_thread::sleep_for(500ms);
  driver_->click(657, 354);  // Close
  EXPECT_EQ(launcher.wait(10s), 0) << read_file(dir_ / "launcher.log");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "install.json"));
  EXPECT_LT(world_requests().size(), 3u);
}

TEST_F(PlayerFlow, UninstallCommandKeepsTheFilesThePlayerAdded) {
  serve_release(64 << 10);
  {
    LauncherProcess first(launcher_env(), dir_ / "first.log");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return ready(); }, 30s)) << read_file(dir_ / "first.log");
    std::this_thread::sleep_for(500ms);
  }
  fs::create_directories(game_dir_ / "saves");
  std::ofstream(game_dir_ / "saves" / "slot1.sav") << "level 12";

  // The uninstall command opens at the confirmation; the keyboard alone confirms and closes.
  LauncherProcess launcher(launcher_env(), dir_ / "launcher.log", {"--uninstall"});
  ASSERT_TRUE(launcher.started());
  ASSERT_TRUE(driver_->find_launcher());
  std::this_thread::sleep_for(500ms);
  for (const char* key : {"Tab", "Tab", "Return"}) driver_->press(key);  // Cancel, Uninstall
  EXPECT_TRUE(eventually([&] { return !fs::exists(game_dir_ / "data" / "world.pck"); }, 10s));
  std::this_thread::sleep_for(500ms);
  driver_->press("Return");  // Close
  EXPECT_EQ(launcher.wait(10s), 0) << read_file(dir_ / "launcher.log");
  EXPECT_FALSE(fs::exists(game_dir_ / "bin" / "game"));
  EXPECT_EQ(read_file(game_dir_ / "saves" / "slot1.sav"), "level 12");
  // No update ran.
  EXPECT_EQ(world_requests().size(), 1u);
}

}  // namespace
}  // namespace vantir
