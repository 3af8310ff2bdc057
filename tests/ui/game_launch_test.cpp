/*
 * Checks how launch.cfg in the data folder becomes command line arguments, and how the game is
 * started with them. launch_options_from() is tried on plain text, read_launch_options() on a real
 * folder, and start_game() with a small recording program copied to where the game would be. That
 * program leaves its working folder and arguments in a file, which the test waits for and
 * compares. Failures are judged by the shared launcher state that start_game() writes.
 */
#include "ui/game_launch.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/record_run.h"
#include "support/scoped_env.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(LaunchOptions, QualifyingLinesInFileOrder) {
  const Args vulkan = {"--rendering-driver", "vulkan"};
  // A repeated setting is not merged: each qualifying line adds its own pair, in file order.
  const Args metal_vulkan = {"--rendering-driver", "metal", "--rendering-driver", "vulkan"};
  // Key and value are matched with their case, blanks around either are dropped and so are quotes
  // around the value. Blanks inside the quotes stay, so "\" vulkan\"" doesn't qualify. A line with
  // an unknown value, such as DX12, adds nothing and doesn't stop later lines from counting.
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {"rendering_driver=d3d12", {"--rendering-driver", "d3d12"}},
      {"rendering_driver = \"vulkan\"", vulkan},
      {"  rendering_driver\t=\t\"\"vulkan\"\"  \n", vulkan},
      {"rendering_driver=Vulkan\nrendering_driver=DX12", {}},
      {"RENDERING_DRIVER=metal", {}},
      {"#rendering_driver=metal", {}},
      {"rendering_driver=\" vulkan\"", {}},
      {"rendering_driver=a=b", {}},
      {"rendering_driver\nvulkan", {}},
      {"rendering_driver=metal\nrendering_driver=vulkan", metal_vulkan},
      {"rendering_driver=metal\r\nother=1\r\nrendering_driver=vulkan\r\n", metal_vulkan},
      {"rendering_driver=vulkan\r", vulkan},
      {"[game]\nrendering_driver=vulkan\n\n", vulkan},
      // One ill-formed byte anywhere and the file counts as absent.
      {"rendering_driver=vulkan\n\xFF\n", {}},
      {"rendering_driver=vulkan\n# caf\xC3\xA9\n", vulkan},
  };
  for (const auto& [text, args] : cases) EXPECT_EQ(launch_options_from(text), args) << text;
}

class GameLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vantir-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    data_ = dir_ / "data";
    fs::create_directories(data_);
    fs::create_directories(dir_ / "game" / "bin");
    game_ = dir_ / "game" / "bin" / "vantir";
    // Copying keeps the execute permission, which the start needs and which one test takes away
    // again.
    fs::copy_file(VANTIR_RECORD_RUN, game_);
    env_.set("VANTIR_LAUNCHER_DATA", data_.string());
    env_.set("VANTIR_RECORD_FILE", (dir_ / "record").string());
    state_.write([&](LauncherState& s) {
      s.phase = Phase::Ready;
      s.game_exe = game_;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_config(const std::string& text) const {
    std::ofstream(data_ / "launch.cfg", std::ios::binary) << text;
  }

  test::ScopedEnv env_;
  fs::path dir_, data_, game_;
  SharedState state_;
};

TEST_F(GameLaunch, ReadsTheConfigOfTheDataFolder) {
  EXPECT_EQ(read_launch_options(data_), Args{});
  write_config("rendering_driver=vulkan\r\n");
  EXPECT_EQ(read_launch_options(data_), (Args{"--rendering-driver", "vulkan"}));
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so the valid line before
  // it is lost as well.
  write_config("rendering_driver=vulkan\n\xC3");
  EXPECT_EQ(read_launch_options(data_), Args{});
  fs::remove(data_ / "launch.cfg");
  // A folder under the config's name can be found but not read as text, and counts as no options.
  fs::create_directory(data_ / "launch.cfg");
  EXPECT_EQ(read_launch_options(data_), Args{});
}

TEST_F(GameLaunch, StartsTheGameInItsFolderWithTheOptions) {
  write_config("rendering_driver=metal\nrendering_driver = \"d3d12\"\n");
  // Taken before the start, to show at the end that a successful start leaves the state untouched.
  const auto before = state_.snapshot();
  EXPECT_TRUE(start_game(game_, state_));
  // The game is a process of its own and may write its record after start_game() has returned.
  const auto record = test::wait_for_record(dir_ / "record");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(fs::path(record->cwd), game_.parent_path());
  EXPECT_EQ(record->args, (Args{"--rendering-driver", "metal", "--rendering-driver", "d3d12"}));
  EXPECT_EQ(state_.snapshot(), before);
}

TEST_F(GameLaunch, FailureToStartShowsTheSystemsReason) {
  // With no execute bit left for anyone, Linux refuses to run the file even for root, so the case
  // holds under either kind of user.
  fs::permissions(game_, fs::perms::owner_read | fs::perms::owner_write);
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "game" / "gone", "No such file or directory (os error 2)"},
      {game_, "Permission denied (os error 13)"},  // not marked executable
  };
  for (const auto& [exe, error] : cases) {
    EXPECT_FALSE(start_game(exe, state_));
    const auto state = state_.snapshot();
    EXPECT_EQ(state.phase, Phase::Failed);
    EXPECT_EQ(state.status, "Cannot start the game: " + error);
    EXPECT_TRUE(state.game_start_failed);  // headed as such, not as a failed update
    // The known game path survives the failure, even when another path was the one tried.
    EXPECT_EQ(state.game_exe, game_);
  }
  // Clears the failure left by the loop, so that the comparison with a default state shows that a
  // start without a path writes nothing.
  state_.reset();
  EXPECT_FALSE(start_game(std::nullopt, state_));
  EXPECT_EQ(state_.snapshot(), LauncherState{});
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

}  // namespace
}  // namespace vantir
