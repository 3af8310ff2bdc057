#include "model/data_locations.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/scoped_env.h"

namespace vantir {
namespace {

using test::ScopedEnv;

TEST(UpdateBase, OverrideAndDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultUpdateBase},
      {"http://127.0.0.1:8080/updates", "http://127.0.0.1:8080/updates/"},
      {"http://127.0.0.1:8080/updates/", "http://127.0.0.1:8080/updates/"},
      {"", "/"},
      {"http://h/a///", "http://h/a///"},
      {" http://h ", " http://h /"},  // taken exactly, no trimming
#ifndef _WIN32
      {"http://h/\xFFx", kDefaultUpdateBase},  // invalid UTF-8 counts as unset
      // Windows keeps variables of at most 32,767 characters.
      {std::string(100000, 'a'), std::string(100000, 'a') + "/"},
#endif
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VANTIR_LAUNCHER_BASE", c.env);
    EXPECT_EQ(update_base(), c.expected) << c.env.value_or("<unset>").substr(0, 40);
  }
  EXPECT_TRUE(std::string(kDefaultUpdateBase).ends_with("/launcher/"));
}

#ifndef _WIN32
TEST(DataDir, EachVariableInTurn) {
  struct Case {
    std::optional<std::string> data, local, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/vl", "/l", "/x", "/h", "/srv/vl"},
      {"", "/l", "/x", "/h", ""},  // empty override counts as set
      {"/d/\xFF\xFE", "/l", "/x", "/h", "/d/\xFF\xFE"},
      // LOCALAPPDATA is the Windows folder: exported here it must not move the data.
      {std::nullopt, "/l", "/x", "/h", "/x/VantirOnline"},
      {std::nullopt, "/l", std::nullopt, "/h", "/h/.local/share/VantirOnline"},
      {std::nullopt, std::nullopt, "/x", "/h", "/x/VantirOnline"},
      {std::nullopt, std::nullopt, "relative", "/h", "/h/.local/share/VantirOnline"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/VantirOnline"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/ada",
       "/home/ada/.local/share/VantirOnline"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VANTIR_LAUNCHER_DATA", c.data)
        .set("LOCALAPPDATA", c.local)
        .set("XDG_DATA_HOME", c.xdg)
        .set("HOME", c.home);
    EXPECT_EQ(data_dir().native(), c.expected);
  }
}

TEST(DataDir, InstallRecordLiesDirectlyInTheOverride) {
  ScopedEnv env;
  env.set("VANTIR_LAUNCHER_DATA", "/srv/vantir");
  EXPECT_EQ((data_dir() / "install.json").native(), "/srv/vantir/install.json");
  EXPECT_EQ(default_install_location(), "/srv/vantir/game");
  env.clear("VANTIR_LAUNCHER_DATA").set("XDG_DATA_HOME", "/home/player/.data");
  EXPECT_EQ(default_install_location(), "/home/player/.data/VantirOnline/game");
}

TEST(GameFolderFor, LinuxPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/games", "/games/Vantir Online"},
      {"/games/VANTIR ONLINE", "/games/VANTIR ONLINE"},
      {"/games/vantir online/", "/games/vantir online/"},
      {"/games/Vantir Online 2", "/games/Vantir Online 2/Vantir Online"},
      {"/games/Vantir Online/.", "/games/Vantir Online/."},
      {"/games/Vantir Online/..", "/games/Vantir Online/../Vantir Online"},
      {"/", "/Vantir Online"},
      {"", "Vantir Online"},
      {"/games/Vantir\xFF"
       "Online",
       "/games/Vantir\xFF"
       "Online/Vantir Online"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(game_folder_for(in).native(), out) << in;
}
#else
TEST(GameFolderFor, WindowsPaths) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"D:\\Games", L"D:\\Games\\Vantir Online"},
      {L"D:\\Games\\VANTIR ONLINE", L"D:\\Games\\VANTIR ONLINE"},
      {L"D:\\Games\\Vantir Online 2", L"D:\\Games\\Vantir Online 2\\Vantir Online"},
      {L"E:\\", L"E:\\Vantir Online"},
      {L"D:/Games/vantir online/", L"D:/Games/vantir online/"},
      {L"D:\\Games\\Vantir Online\\.", L"D:\\Games\\Vantir Online\\."},
      {L"\\\\server\\share", L"\\\\server\\share\\Vantir Online"},
      {L"\\\\server\\share\\Vantir Online", L"\\\\server\\share\\Vantir Online"},
      {L"\\\\?\\D:\\Games", L"\\\\?\\D:\\Games\\Vantir Online"},
      {L"D:Vantir Online", L"D:Vantir Online"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(game_folder_for(in).wstring(), out) << path_to_utf8(in);
  }
}
#endif

}  // namespace
}  // namespace vantir
