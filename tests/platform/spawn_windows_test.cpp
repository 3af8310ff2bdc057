// Starting processes on Windows: the command line must come back to the child as the same
// arguments, the environment block must merge by the system's case-blind names, and the capture
// must work with a hidden console.
#include <windows.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/temp_dir.h"
#include "support/record_run.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, and the record file lies inside it, so a record from an earlier
// test cannot be taken for this one's.
class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_folder("vantir-spawn");
    ASSERT_TRUE(fs::is_directory(dir_));
    record_ = dir_ / "record";
  }
  void TearDown() override {
    // A child may still have this folder as its current one, which keeps Windows from deleting it;
    // the error is dropped rather than thrown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  SpawnOptions recorder() const {
    SpawnOptions options;
    options.program = VANTIR_RECORD_RUN;
    options.extra_env = {{"VANTIR_RECORD_FILE", record_.string()}};
    return options;
  }

  fs::path dir_;
  fs::path record_;
};

TEST_F(Spawn, ArgumentsSurviveTheWindowsQuotingRules) {
  test::ScopedEnv env;
  env.set("VANTIR_KEPT", "kept").set("VANTIR_REPLACED", "old");
  auto options = recorder();
  // Windows hands the child one string, which it splits itself, and backslashes count specially
  // only before a quote. The path with spaces gets quoted, so its last backslash must be doubled
  // or it would escape the closing quote. Two backslashes and a quote have to be sent as five
  // backslashes and a quote. The percent and pipe signs come through only if no command shell
  // reads the line.
  options.args = {"plain",           "with space",        "",
                  "quote \" inside", "back\\slash\\",     "C:\\Program Files\\Vantir Online\\",
                  "\\\\\"",          "tab\there",         "caf\xC3\xA9 \xE2\x80\xA6",
                  "%PATH% ^& | <x>", "--rendering-driver"};
  options.working_dir = dir_;
  // Names are case-blind on Windows: this replaces VANTIR_REPLACED rather than adding a twin.
  options.extra_env.emplace_back("vantir_replaced", "new");
  options.extra_env.emplace_back("VANTIR_ADDED", "a=b");
  const Status started = spawn_detached(options);
  ASSERT_TRUE(started.ok()) << started.error();

  const auto record = test::wait_for_record(record_, std::chrono::seconds(30));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, options.args);
  // Compares the folders themselves, since Windows can write one folder in several ways, for
  // example in other case or with short names.
  EXPECT_TRUE(fs::equivalent(fs::path(record->cwd), dir_)) << record->cwd;
  EXPECT_EQ(record->env.at("VANTIR_KEPT"), "kept");
  // The record looks names up by exact spelling, and either spelling may be the one that survives.
  // The sum must be 1: 2 would mean a twin, 0 a lost variable.
  EXPECT_EQ(record->env.count("VANTIR_REPLACED") + record->env.count("vantir_replaced"), 1u);
  EXPECT_EQ(record->env.count("VANTIR_REPLACED") ? record->env.at("VANTIR_REPLACED")
                                                 : record->env.at("vantir_replaced"),
            "new");
  EXPECT_EQ(record->env.at("VANTIR_ADDED"), "a=b");
}

TEST_F(Spawn, HiddenChildWithExtraEnvironmentAndCapturedOutput) {
  // The shortcut step's way: no console window, variables added, both streams captured.
  auto options = recorder();
  options.args = {"one", "two"};
  options.hide_window = true;
  options.extra_env.emplace_back("VANTIR_RECORD_EXIT", "3");
  options.extra_env.emplace_back("VL_TARGET", "C:\\Games\\Vantir Online\\VantirLauncher.exe");
  const auto output = run_and_capture(options);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->exit_code, 3);
  // Output must arrive even though the child has no visible console, and each stream on its own,
  // not mixed into one.
  EXPECT_EQ(output->standard_output, "out:2\n");
  EXPECT_EQ(output->standard_error, "err:2\n");
  const auto record = test::wait_for_record(record_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->env.at("VL_TARGET"), "C:\\Games\\Vantir Online\\VantirLauncher.exe");
}

TEST_F(Spawn, FailuresEndWithTheWin32Code) {
  struct Case {
    fs::path program;
    std::optional<fs::path> working_dir;
  };
  const Case cases[] = {
      {dir_ / "missing.exe", std::nullopt},
      {"vantir-no-such-program", std::nullopt},
      {VANTIR_RECORD_RUN, dir_ / "no-such-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    SpawnOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    options.hide_window = true;
    const auto detached = spawn_detached(options);
    ASSERT_FALSE(detached.ok());
    // Asks for at least one character of message, then the code at the very end. The number is
    // left open, as it may differ between the cases.
    EXPECT_TRUE(std::regex_search(detached.error(), std::regex(R"(. \(os error \d+\)$)")))
        << detached.error();
    const auto captured = run_and_capture(options);
    ASSERT_FALSE(captured.ok());
    // Both ways of starting must report a failure in the same words, so callers can treat them
    // alike.
    EXPECT_EQ(captured.error(), detached.error());
  }
  // Without any program the error is still a system one: 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(spawn_detached(SpawnOptions{}).error().ends_with(" (os error 2)"));
}

}  // namespace
}  // namespace vantir::platform
