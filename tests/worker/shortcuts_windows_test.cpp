// Shortcuts on Windows, made through the shell's link object and read back the same way, in
// folders whose names no single code page can hold.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "worker/shortcuts.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

struct LinkFacts {
  std::wstring target;
  std::wstring working_dir;
  std::wstring icon;
  int icon_index = -1;
  std::wstring description;
};

// What a saved link holds, as the shell reads it.
std::optional<LinkFacts> read_link(const fs::path& file) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<LinkFacts> facts;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
    wchar_t text[MAX_PATH];
    LinkFacts read;
    // The target as the link's item list names it, which is what the shell starts. (Wine
    // writes the link's other copy of the path in the ANSI code page only, so GetPath gives
    // "?" for the letters outside it; Windows keeps that copy in UTF-16 too.)
    PIDLIST_ABSOLUTE items = nullptr;
    if (SUCCEEDED(link->GetIDList(&items)) && items != nullptr &&
        ::SHGetPathFromIDListW(items, text)) {
      read.target = text;
    }
    ::CoTaskMemFree(items);
    if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH))) read.working_dir = text;
    if (SUCCEEDED(link->GetIconLocation(text, MAX_PATH, &read.icon_index))) read.icon = text;
    if (SUCCEEDED(link->GetDescription(text, MAX_PATH))) read.description = text;
    facts = read;
  }
  if (persist != nullptr) persist->Release();
  if (link != nullptr) link->Release();
  if (SUCCEEDED(com)) ::CoUninitialize();
  return facts;
}

TEST(Shortcuts, MadeThroughTheShellInFoldersOutsideEveryCodePage) {
  const fs::path root = test::fresh_test_folder("vantir-shortcuts");
  // Cyrillic, CJK, and both with Greek in one name.
  for (const wchar_t* name :
       {L"\u0418\u0433\u0440\u044B", L"\u6E38\u620F",
        L"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1 \u6E38\u620F \u0418\u0433\u0440\u044B"}) {
    const fs::path base = root / name;
    SCOPED_TRACE(path_to_utf8(base));
    const fs::path desktop =
        base / L"\u0420\u0430\u0431\u043E\u0447\u0438\u0439 \u0441\u0442\u043E\u043B";
    const fs::path menu = base / L"\u5F00\u59CB\u83DC\u5355";
    const fs::path game = base / L"Vantir Online";
    fs::create_directories(desktop);
    fs::create_directories(menu);
    fs::create_directories(game);
    test::ScopedEnv env;
    env.set("VANTIR_DESKTOP_DIR", path_to_utf8(desktop));
    env.set("VANTIR_START_MENU_DIR", path_to_utf8(menu));

    testing::internal::CaptureStderr();
    install_shortcuts(InstallChoice{game, true, true});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const fs::path installed = game / L"VantirLauncher.exe";
    EXPECT_TRUE(fs::is_regular_file(installed));
    for (const fs::path& folder : {desktop, menu}) {
      const auto facts = read_link(folder / L"Vantir Online.lnk");
      ASSERT_TRUE(facts.has_value()) << path_to_utf8(folder);
      EXPECT_EQ(fs::path(facts->target), installed);
      EXPECT_EQ(fs::path(facts->working_dir), game);
      EXPECT_EQ(fs::path(facts->icon), installed);
      EXPECT_EQ(facts->icon_index, 0);
      EXPECT_EQ(facts->description, L"Vantir Online");
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(Shortcuts, AFolderThatCannotTakeTheLinkIsOneFailureLine) {
  const fs::path root = test::fresh_test_folder("vantir-shortcuts");
  const fs::path menu = root / L"\u5F00\u59CB\u83DC\u5355";
  fs::create_directories(menu);
  fs::create_directories(root / "game");
  test::ScopedEnv env;
  env.set("VANTIR_DESKTOP_DIR", path_to_utf8(root / "missing"));
  env.set("VANTIR_START_MENU_DIR", path_to_utf8(menu));

  testing::internal::CaptureStderr();
  install_shortcuts(InstallChoice{root / "game", true, true});
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("shortcut (Desktop) failed: cannot save " +
                                 path_to_utf8(root / "missing" / "Vantir Online.lnk") + ": "))
      << errors;
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
  // The other kind is still made.
  EXPECT_TRUE(read_link(menu / L"Vantir Online.lnk").has_value());
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace vantir
