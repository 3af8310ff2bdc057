/*
 * Checks the platform layer on a POSIX system: error texts, process identity, environment
 * variables, the private temporary folder and opening a folder. Where the result depends on the
 * machine, a test builds its own surroundings first: mkdtemp gives a fresh folder, and ScopedEnv
 * points TMPDIR or PATH into it before the call. The code under test then meets only prepared
 * folders and scripts, and its result or whole error message is compared.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/open_folder.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/user_dirs.h"
#include "support/scoped_env.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

TEST(ErrorText, EndsWithTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  // No system message belongs to 99999, so only the ending is compared; the wording before it is
  // left to the C library.
  EXPECT_TRUE(os_error_text(99999).ends_with(" (os error 99999)"));
}

TEST(Process, IdAndRunningProgram) {
  EXPECT_EQ(process_id(), static_cast<uint32_t>(::getpid()));
  auto exe = running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(Env, TextRejectsInvalidUnicodeWhilePathsKeepAnyBytes) {
  test::ScopedEnv env;
  env.set("VANTIR_TEST_VALUE", "a\xFF");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text form gives no value, while a POSIX
  // path may hold it.
  EXPECT_FALSE(env_text("VANTIR_TEST_VALUE").has_value());
  EXPECT_EQ(env_path("VANTIR_TEST_VALUE")->native(), "a\xFF");
  env.set("VANTIR_TEST_VALUE", "");
  EXPECT_EQ(env_text("VANTIR_TEST_VALUE"), "");
  env.clear("VANTIR_TEST_VALUE");
  EXPECT_FALSE(env_path("VANTIR_TEST_VALUE").has_value());
}

class PrivateTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vantir-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    env_.set("TMPDIR", tmp_.string());
    own_ = tmp_ / ("VantirOnline-" + std::to_string(::getuid()));
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Uses lstat, so a link is judged itself and fails S_ISDIR, whatever it points to. The mask 077
  // takes the group and other bits: 0700 gives 0 and passes, 0755 gives 055 and fails.
  static bool is_private(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
  }

  test::ScopedEnv env_;
  fs::path tmp_;
  fs::path own_;
};

TEST_F(PrivateTempFolder, CreatedForThisUserOnly) {
  EXPECT_EQ(temp_dir(), tmp_);
  EXPECT_EQ(private_temp_folder("VantirOnline"), own_);
  EXPECT_TRUE(is_private(own_));
  EXPECT_EQ(private_temp_folder("VantirOnline"), own_);  // reused once it is ours
}

TEST_F(PrivateTempFolder, RefusesAFolderOthersCouldHaveMadeOrChanged) {
  // A folder open to everybody, and a link planted under the name: neither is used.
  fs::create_directory(own_);
  fs::permissions(own_, fs::perms::all);
  const auto chosen = private_temp_folder("VantirOnline");
  EXPECT_NE(chosen, own_);
  EXPECT_TRUE(is_private(chosen));
  fs::remove(own_);
  // The link leads to a folder that is ours and closed to others, so a check that followed links
  // would accept it.
  fs::create_directory_symlink(tmp_, own_);
  EXPECT_NE(private_temp_folder("VantirOnline"), own_);
}

// The opener on the search path, stood in for by small scripts: what the player is told when
// nothing can open the folder, instead of the system's "No such file or directory".
TEST(OpenFolder, SaysWhatIsMissing) {
  char pattern[] = "/tmp/vantir-open-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path game = dir / "game";
  fs::create_directories(game);
  struct Case {
    const char* name;
    const char* opener;  // the script's body; none: no xdg-open on the path
    std::string error;   // empty: opened
  };
  const std::string prefix = "cannot open " + game.string() + ": ";
  const Case cases[] = {
      {"no opener", nullptr,
       prefix + "no program to open folders is installed (xdg-open, from the package xdg-utils, "
                "was not found)"},
      {"no file manager", "exit 3",
       prefix + "no program to open folders is installed (xdg-open found no file manager)"},
      {"opener fails", "exit 4", prefix + "xdg-open failed (exit status 4)"},
      {"opened", "printf '%s' \"$1\" > \"$0.seen\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = dir / "bin" / c.name;
    fs::create_directories(bin);
    if (c.opener != nullptr) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.opener << "\n";
      fs::permissions(bin / "xdg-open", fs::perms(0755));
    }
    test::ScopedEnv env;
    // The path holds this case's folder alone, so an xdg-open installed on the machine cannot
    // answer instead.
    env.set("PATH", bin.string());
    const Status opened = open_folder(game);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error();
      // The script writes its first argument beside itself. The file is read at once, so
      // open_folder must not return before the script is done.
      std::ifstream seen(bin / "xdg-open.seen");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), game.string());
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.error);
    }
  }
  const Status missing = open_folder(dir / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot open " + (dir / "gone").string() + ": the folder does not exist");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantir::platform
