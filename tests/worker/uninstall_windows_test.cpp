// The Apps and features entry on Windows: written by an install that copies the launcher, read
// back from the registry as the system reads it, and gone after the uninstall.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/scoped_env.h"
#include "release/manifest.h"
#include "worker/uninstall.h"
#include "worker/update_fixture.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

// Runs one install and then one uninstall against a loopback update server, and checks the Apps
// and features entry after each. The helpers ask the Windows registry API directly, so the checks
// don't rest on the code that wrote the entry. The order matters: the uninstall is given only the
// data folder, and works on what the install left behind.
constexpr const wchar_t* kKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VantirOnline";

// Asks twice: first without a buffer for the size in bytes, then for the text. A value that is
// missing or isn't a REG_SZ gives nullopt, so a comparison with the expected text fails.
std::optional<std::wstring> text_value(const wchar_t* name) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // For "0.2.1" the second call leaves `size` at 12, and 12 / 2 - 1 keeps 5 characters. With the
  // NUL left in, no comparison would match.
  value.resize(size / sizeof(wchar_t) - 1);  // the size counts the closing NUL
  return value;
}

// Accepts a REG_DWORD only: the same number stored as text gives nullopt.
std::optional<DWORD> number_value(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool key_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

TEST(UninstallEntry, TheInstallListsTheGameAndTheUninstallRemovesIt) {
  // 5,000 bytes and 14 bytes: the total is no multiple of 1,024, so the EstimatedSize check tells
  // rounding up (5) from rounding down (4).
  const std::vector<test::GameFile> files{{"bin/game.exe", test::filler(5000, 3)},
                                          {"readme.txt", "Vantir Online\n"}};
  test::UpdateServer server;
  server.serve_build(
      std::string(kPlatformName),
      test::manifest_json(std::string(kPlatformName), "0.2.1", "bin/game.exe", files), files);
  test::TempFolder root;
  // A name outside every code page: the entry is written in UTF-16 throughout.
  const fs::path game = root.path() / L"\u0418\u0433\u0440\u044B" / L"Vantir Online";
  const fs::path data = root.path() / "data";
  fs::create_directories(root.path() / "desktop");
  fs::create_directories(root.path() / "menu");
  test::ScopedEnv env;
  env.set("VANTIR_LAUNCHER_BASE", server.base())
      .set("VANTIR_LAUNCHER_DATA", path_to_utf8(data))
      .set("VANTIR_DESKTOP_DIR", path_to_utf8(root.path() / "desktop"))
      .set("VANTIR_START_MENU_DIR", path_to_utf8(root.path() / "menu"))
      .clear("LOCALAPPDATA");

  SharedState state;
  // The state is read right after this call, so the test relies on the worker having finished when
  // it returns.
  run_worker(state, InstallChoice{game, true, true});
  ASSERT_EQ(state.snapshot().phase, Phase::Ready) << state.snapshot().status;
  const fs::path launcher = game / "VantirLauncher.exe";
  ASSERT_TRUE(fs::exists(launcher));

  ASSERT_TRUE(key_exists());
  EXPECT_EQ(text_value(L"DisplayName"), L"Vantir Online");
  EXPECT_EQ(text_value(L"Publisher"), L"Vantir Online");
  EXPECT_EQ(text_value(L"DisplayVersion"), L"0.2.1");
  EXPECT_EQ(text_value(L"DisplayIcon"), launcher.wstring());
  EXPECT_EQ(text_value(L"InstallLocation"), game.wstring());
  // The quotes are part of the value: the path has a space in "Vantir Online", which would
  // otherwise split the command.
  EXPECT_EQ(text_value(L"UninstallString"), L"\"" + launcher.wstring() + L"\" --uninstall");
  EXPECT_EQ(number_value(L"EstimatedSize"), DWORD{5});  // 5,014 bytes, rounded up to KB
  EXPECT_EQ(number_value(L"NoModify"), DWORD{1});
  EXPECT_EQ(number_value(L"NoRepair"), DWORD{1});

  // The manifest doesn't name this file, so the uninstall must leave it and report it, relative to
  // the game folder.
  test::write_file(game / "saves" / "slot1.sav", "the player's save");
  auto report = uninstall_game(data);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_FALSE(key_exists());
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(game / "bin"));
  EXPECT_FALSE(fs::exists(root.path() / "desktop" / "Vantir Online.lnk"));
  EXPECT_FALSE(fs::exists(root.path() / "menu" / "Vantir Online.lnk"));
  EXPECT_EQ(report->kept, std::vector<fs::path>{fs::path("saves") / "slot1.sav"});
  EXPECT_EQ(test::read_file(game / "saves" / "slot1.sav"), "the player's save");
}

}  // namespace
}  // namespace vantir
