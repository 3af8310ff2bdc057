// `vantirctl uninstall` end to end: an install by `vantirctl update`, a file the player added,
// then the uninstall of exactly the recorded folder.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/spawn.h"
#include "release/manifest.h"
#include "worker/update_fixture.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

class VantirctlUninstall : public testing::Test {
 protected:
  VantirctlUninstall() {
    server_.serve_build(platform_, test::manifest_json(platform_, "0.2.1", "bin/game", files_),
                        files_);
  }

  platform::ProcessOutput ctl(std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = VANTIRCTL;
    options.args = std::move(args);
    options.extra_env = {{"VANTIR_LAUNCHER_BASE", server_.base()},
                         {"VANTIR_LAUNCHER_DATA", data_.string()}};
    auto ran = platform::run_and_capture(options);
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return {};
    }
    return *ran;
  }

  const std::string platform_{kPlatformName};
  const std::vector<test::GameFile> files_{{"bin/game", test::filler(3000, 7)},
                                           {"data/a.pck", test::filler(1000, 8)}};
  test::TempFolder root_;
  const fs::path data_ = root_.path() / "data";
  const fs::path game_ = root_.path() / "srv" / "game";
  test::UpdateServer server_;
};

TEST_F(VantirctlUninstall, RemovesTheRecordedInstallAndKeepsThePlayersFile) {
  // Nothing installed yet.
  auto result = ctl({"uninstall", "--install", game_.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "Vantir Online is not installed: there is no install record.\n");

  ASSERT_EQ(ctl({"update", "--install", game_.string()}).exit_code, 0);
  test::write_file(game_ / "data" / "screenshots" / "first.png", "a picture");

  // Another folder than the recorded one: refused, nothing touched.
  const fs::path other = root_.path() / "elsewhere";
  result = ctl({"uninstall", "--install", other.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "Vantir Online is installed in " + game_.string() + ", not in " +
                                       other.string() + "; nothing was removed.\n");
  EXPECT_TRUE(fs::exists(game_ / "bin" / "game"));

  // The same folder written another way is the recorded one.
  result = ctl({"uninstall", "--install", (game_ / "").string()});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(result.standard_output,
            "Removed 2 files from " + game_.string() + ".\nKept data/screenshots/first.png\n");
  EXPECT_FALSE(fs::exists(game_ / "bin"));
  EXPECT_FALSE(fs::exists(game_ / "data" / "a.pck"));
  EXPECT_EQ(test::read_file(game_ / "data" / "screenshots" / "first.png"), "a picture");
  // The records and the log went with it, and the data folder, then empty.
  EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace vantir
