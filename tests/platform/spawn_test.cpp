/*
 * Checks that a child process gets exactly the program, arguments, folder and environment asked
 * for, and that a failed start comes back as an error text. The Spawn tests run a helper,
 * VANTIR_RECORD_RUN, which records what it received in the file named by VANTIR_RECORD_FILE. A
 * detached start does not hand over the child's results, so a test waits for that record before
 * comparing. run_and_capture gives the exit code and both output streams directly. A last test
 * covers the free space of a folder.
 */
#include "platform/spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/disk_space.h"
#include "support/record_run.h"
#include "support/scoped_env.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantir-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    record_ = dir_ / "record";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Tests add variables with emplace_back, because assigning extra_env anew would drop
  // VANTIR_RECORD_FILE and the wait for the record would find nothing.
  SpawnOptions recorder() const {
    SpawnOptions options;
    options.program = VANTIR_RECORD_RUN;
    options.extra_env = {{"VANTIR_RECORD_FILE", record_.string()}};
    return options;
  }

  fs::path dir_;
  fs::path record_;
};

TEST_F(Spawn, ChildGetsArgumentsAsTheyAreFolderAndMergedEnvironment) {
  test::ScopedEnv env;
  env.set("VANTIR_KEPT", "kept").set("VANTIR_REPLACED", "old");
  auto options = recorder();
  // Covers what a shell or a joined command line would spoil: the empty argument would vanish, the
  // spaces would split, and "$HOME;*" would be expanded.
  options.args = {"plain",       "with space",  "",       "quote \" inside", "back\\slash\\",
                  "line\nbreak", "caf\xC3\xA9", "$HOME;*"};
  options.working_dir = dir_;
  options.extra_env.emplace_back("VANTIR_REPLACED", "new");
  options.extra_env.emplace_back("VANTIR_ADDED", "a=b");
  ASSERT_TRUE(spawn_detached(options).ok());

  const auto record = test::wait_for_record(record_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, options.args);
  EXPECT_EQ(fs::path(record->cwd), dir_);
  EXPECT_EQ(record->env.at("VANTIR_KEPT"), "kept");
  EXPECT_EQ(record->env.at("VANTIR_REPLACED"), "new");
  EXPECT_EQ(record->env.at("VANTIR_ADDED"), "a=b");
}

TEST_F(Spawn, RelativeProgramIsFoundFromOurFolderNotTheChildsOne) {
  const fs::path program = VANTIR_RECORD_RUN;
  const fs::path before = fs::current_path();
  fs::current_path(program.parent_path());
  auto options = recorder();
  // "./name" holds for our current folder only. If it were looked up after the child had moved to
  // dir_, the program would not be found.
  options.program = fs::path(".") / program.filename();
  options.working_dir = dir_;
  const auto status = spawn_detached(options);
  // The current folder belongs to the whole process, so it is put back before an assertion can end
  // the test.
  fs::current_path(before);
  ASSERT_TRUE(status.ok()) << status.error();
  const auto record = test::wait_for_record(record_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(fs::path(record->cwd), dir_);
}

TEST_F(Spawn, CaptureReturnsBothStreamsAndTheExitCode) {
  auto options = recorder();
  options.args = {"one", "two"};
  options.extra_env.emplace_back("VANTIR_RECORD_EXIT", "3");
  const auto output = run_and_capture(options);
  ASSERT_TRUE(output.ok()) << output.error();
  // A child that ends with 3 is still a successful run: the call returns ok and the caller has to
  // look at exit_code.
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_EQ(output->standard_output, "out:2\n");
  EXPECT_EQ(output->standard_error, "err:2\n");
  EXPECT_TRUE(fs::exists(record_));
}

TEST_F(Spawn, FailuresCarryTheChildsErrno) {
  const fs::path not_executable = dir_ / "data.bin";
  std::ofstream(not_executable) << "not a program";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    fs::path program;
    std::optional<fs::path> working_dir;
    const char* ending;
  };
  // Number 2 is ENOENT and 13 is EACCES. The name without a slash is searched for on PATH, the
  // 0644 file lacks the execute bit, and in the last case the program exists, so the error can
  // only come from the working folder.
  const Case cases[] = {
      {dir_ / "missing", std::nullopt, " (os error 2)"},
      {"vantir-no-such-program", std::nullopt, " (os error 2)"},
      {not_executable, std::nullopt, " (os error 13)"},
      {VANTIR_RECORD_RUN, dir_ / "no-such-folder", " (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    SpawnOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    const auto detached = spawn_detached(options);
    ASSERT_FALSE(detached.ok());
    EXPECT_TRUE(detached.error().ends_with(c.ending)) << detached.error();
    const auto captured = run_and_capture(options);
    ASSERT_FALSE(captured.ok());
    EXPECT_EQ(captured.error(), detached.error());
  }
  EXPECT_EQ(spawn_detached(SpawnOptions{}).error(), "No such file or directory (os error 2)");
}

TEST(DiskSpace, FreeSpaceOfAFolderOrTheSystemsError) {
  const auto free = free_space_for_user("/tmp");
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(free_space_for_user("/no-such-folder/x").error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantir::platform
