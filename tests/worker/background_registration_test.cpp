// The background run's registration on Linux: unit files that systemd accepts, an autostart
// entry that passes the desktop entry rules, and nothing left behind by the removal.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/spawn.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "worker/background_registration.h"

namespace vantir {
namespace {
namespace fs = std::filesystem;

platform::ProcessOutput run(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  auto ran = platform::run_and_capture(options);
  EXPECT_TRUE(ran.ok()) << ran.error();
  return ran ? *ran : platform::ProcessOutput{1, "", ran.error()};
}

// Launcher paths with what each file format must escape: a space, a quote, a backslash, "%" and
// "$". systemd refuses quotes and backslashes in a program's path whatever the escaping.
struct Name {
  const char* name;
  bool systemd;
};
const Name kAwkwardNames[] = {{"VantirLauncher", true},
                              {"Vantir Launcher 100% $HOME", true},
                              {"Vantir \"Online\"", false},
                              {"back\\slash", false}};

TEST(BackgroundRegistration, UnitFilesPassSystemdAndTheEntryPassesTheDesktopRules) {
  test::TestFolder dir;
  for (const auto& [name, systemd] : kAwkwardNames) {
    SCOPED_TRACE(name);
    const fs::path launcher = dir.path() / "game" / name;
    fs::create_directories(launcher.parent_path());
    fs::copy_file("/bin/true", launcher, fs::copy_options::overwrite_existing);
    auto entry = autostart_entry_text(launcher);
    ASSERT_TRUE(entry.ok()) << entry.error();
    dir.write(kAutostartName, *entry);
    const auto validated = run("desktop-file-validate", {path_to_utf8(dir.path() / kAutostartName)});
    EXPECT_EQ(validated.exit_code, 0) << validated.standard_output << validated.standard_error;

    auto service = systemd_service_text(launcher);
    ASSERT_EQ(service.ok(), systemd);
    if (!systemd) continue;
    dir.write(kSystemdServiceName, *service);
    dir.write(kSystemdTimerName, systemd_timer_text());
    // verify checks that ExecStart names an executable file: the quoting has to hold.
    const auto verified = run("systemd-analyze", {"verify", path_to_utf8(dir.path() / kSystemdServiceName),
                                                  path_to_utf8(dir.path() / kSystemdTimerName)});
    EXPECT_EQ(verified.exit_code, 0) << verified.standard_error;
    EXPECT_EQ(verified.standard_error, "");
  }
  // Paths that would break a line or mean another program are refused.
  for (const fs::path& bad : {fs::path("relative/VantirLauncher"), fs::path("/game/a\nb")}) {
    EXPECT_FALSE(systemd_service_text(bad).ok()) << bad;
    EXPECT_FALSE(autostart_entry_text(bad).ok()) << bad;
  }
}

TEST(BackgroundRegistration, WithoutAUserManagerTheAutostartEntryIsWrittenAndRemoved) {
  test::TestFolder dir;
  test::ScopedEnv env;
  // No session bus and no runtime folder: systemctl --user cannot reach a manager, and this test
  // never touches the real one of whoever runs it.
  env.set("XDG_CONFIG_HOME", path_to_utf8(dir.path() / "config"))
      .clear("XDG_RUNTIME_DIR")
      .clear("DBUS_SESSION_BUS_ADDRESS");
  const fs::path launcher = dir.path() / "game" / "VantirLauncher";
  auto registered = register_background_run(launcher);
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(*registered, BackgroundRegistration::autostart_entry);
  EXPECT_TRUE(background_run_registered_for(launcher));
  const fs::path entry = dir.path() / "config" / "autostart" / kAutostartName;
  EXPECT_NE(dir.read("config/autostart/" + std::string(kAutostartName)).find(
                "Exec=\"" + path_to_utf8(launcher) + "\" --background\n"),
            std::string::npos);

  // Registering again (the launcher moved) rewrites the one entry.
  const fs::path moved = dir.path() / "elsewhere" / "VantirLauncher";
  ASSERT_TRUE(register_background_run(moved).ok());
  EXPECT_TRUE(background_run_registered_for(moved));
  EXPECT_FALSE(background_run_registered_for(launcher));

  // Removal takes the entry and any units an earlier registration left.
  dir.write("config/systemd/user/" + std::string(kSystemdServiceName), "[Service]\n");
  dir.write("config/systemd/user/" + std::string(kSystemdTimerName), "[Timer]\n");
  ASSERT_TRUE(unregister_background_run().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(dir.path() / "config/systemd/user" / kSystemdServiceName));
  EXPECT_FALSE(fs::exists(dir.path() / "config/systemd/user" / kSystemdTimerName));
  EXPECT_FALSE(background_run_registered_for(moved));
  // Nothing there to remove is not an error.
  EXPECT_TRUE(unregister_background_run().ok());
}

}  // namespace
}  // namespace vantir
