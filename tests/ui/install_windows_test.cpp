// The install panel's folder check and Play on Windows, against real drives and programs.
#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "support/record_run.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "ui/game_launch.h"
#include "ui/install_check.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

// The verdict table compares these errors word for word, so a new wording in the folder check must
// be repeated here. The not-empty warning is compared once, after the table, which records only
// whether a warning is present.
constexpr const char* kFullPath = "Enter a full folder path, for example D:\\Games\\Vantir Online.";
constexpr const char* kNoDrive = "That drive is not available. Choose another folder.";
constexpr const char* kNotEmpty = "This folder is not empty: the game's files will be added to it.";

// A drive letter that no volume uses here.
std::string unused_drive() {
  // Bit 0 of the mask stands for A, so 'Q' tests bit 16 and 'Y' bit 24; a clear bit means the
  // letter is free.
  const DWORD used = ::GetLogicalDrives();
  for (int letter = 'Q'; letter <= 'Y'; ++letter) {
    if ((used & (1u << (letter - 'A'))) == 0) return std::string(1, static_cast<char>(letter));
  }
  // Every letter from Q to Y is taken. The caller asserts on the empty result, because a path
  // built from it would start with a colon and test the wrong refusal.
  return "";
}

class WindowsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_folder("vantir-install");
    ASSERT_TRUE(fs::is_directory(dir_));
    text_ = path_to_utf8(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  std::string text_;
};

TEST_F(WindowsFolders, VerdictsOnDrivePaths) {
  fs::create_directories(dir_ / "full");
  fs::create_directories(dir_ / "empty");
  std::ofstream(dir_ / "full" / "x.pck") << "x";
  const std::string drive = unused_drive();
  ASSERT_FALSE(drive.empty());
  // No expected error means the folder is accepted, and then the free space must be known as well.
  struct Case {
    std::string text;
    std::optional<std::string> error;
    bool warning;
  };
  // "D:Games" and "\Games" depend on a current folder or drive, so they are refused like a
  // relative path. A folder not made yet is accepted. Spaces around a path do not spoil it, yet
  // source_text must return them unchanged.
  const Case cases[] = {
      {"", kFullPath, false},
      {"D:Games", kFullPath, false},
      {"\\Games", kFullPath, false},
      {"Games\\Vantir Online", kFullPath, false},
      {drive + ":\\Games\\Vantir Online", kNoDrive, false},
      {text_ + "\\not\\yet\\made", std::nullopt, false},
      {text_ + "/forward/slashes", std::nullopt, false},
      {"  " + text_ + "\\full  ", std::nullopt, true},
      {text_ + "\\empty", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FolderCheck check = check_install_folder(c.text, 1000);
    EXPECT_EQ(check.source_text, c.text);
    EXPECT_EQ(check.error, c.error);
    EXPECT_EQ(check.warning.has_value(), c.warning);
    if (!c.error) {
      EXPECT_TRUE(check.free_space_known);
      EXPECT_GT(check.free_bytes, 1000u);
    }
  }
  // The probe was removed again.
  EXPECT_FALSE(fs::exists(dir_ / (".vantir_write_test_" + std::to_string(platform::process_id()))));
  EXPECT_EQ(check_install_folder(text_ + "\\full", 1000).warning, kNotEmpty);
}

TEST_F(WindowsFolders, NotEnoughSpaceNamesBothSizes) {
  // No drive can have this much free, so the refusal is certain on every machine. Only the start
  // of the text is compared, since the free size differs.
  const FolderCheck check = check_install_folder(text_, UINT64_MAX);
  ASSERT_TRUE(check.error.has_value());
  EXPECT_TRUE(check.error->starts_with("Not enough free space: the game needs ")) << *check.error;
  EXPECT_TRUE(check.free_space_known);
}

TEST_F(WindowsFolders, PlayStartsTheGameInItsFolderWithTheLaunchOptions) {
  test::ScopedEnv env;
  const fs::path data = dir_ / "data";
  const fs::path game = dir_ / "Vantir Online";
  fs::create_directories(data);
  fs::create_directories(game);
  const fs::path exe = game / "VantirOnline.exe";
  fs::copy_file(VANTIR_RECORD_RUN, exe);
  // Binary mode writes the line end exactly as given; text mode would turn it into "\r\r\n".
  std::ofstream(data / "launch.cfg", std::ios::binary) << "rendering_driver = \"d3d12\"\r\n";
  const fs::path record = dir_ / "record";
  env.set("VANTIR_LAUNCHER_DATA", path_to_utf8(data))
      .set("VANTIR_RECORD_FILE", path_to_utf8(record));

  SharedState state;
  ASSERT_TRUE(start_game(exe, state));
  const auto run = test::wait_for_record(record, std::chrono::seconds(30));
  ASSERT_TRUE(run.has_value());
  // The one line of launch.cfg arrives as two arguments: the key with dashes for underscores, and
  // the value without its quotes.
  EXPECT_EQ(run->args, (std::vector<std::string>{"--rendering-driver", "d3d12"}));
  EXPECT_TRUE(fs::equivalent(utf8_to_path(run->cwd), game)) << run->cwd;

  // The game deleted after Ready: Play shows the system's error in the Failed state.
  fs::remove(exe);
  // The same state object goes through both launches, so the Failed phase and its text must come
  // from this second call. Only the start and end of the text are compared, leaving the system's
  // wording between them open.
  EXPECT_FALSE(start_game(exe, state));
  const LauncherState after = state.snapshot();
  EXPECT_EQ(after.phase, Phase::Failed);
  EXPECT_TRUE(after.status.starts_with("Cannot start the game: ")) << after.status;
  EXPECT_TRUE(after.status.ends_with(" (os error 2)")) << after.status;
}

}  // namespace
}  // namespace vantir
