#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/error_text.h"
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
    char pattern[] = "/tmp/vantir-tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    env_.set("TMPDIR", tmp_.string());
    own_ = tmp_ / ("VantirOnline-" + std::to_string(::getuid()));
  }
  void TearDown() override { fs::remove_all(tmp_); }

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
  fs::create_directory_symlink(tmp_, own_);
  EXPECT_NE(private_temp_folder("VantirOnline"), own_);
}

}  // namespace
}  // namespace vantir::platform
