// A launcher whose window cannot open. Run with the driver offering OpenGL 1.4 only (Mesa's
// MESA_GL_VERSION_OVERRIDE, set by the build for this program alone: under Wine a started program
// takes the Linux environment of the one that started it), less than any context the window
// asks for, like the basic driver of a remote desktop.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/scoped_env.h"
#include "support/test_folder.h"
#include "support/windows_child.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

const fs::path kLauncher = VANTIR_LAUNCHER_PATH;

// Without OpenGL (a remote desktop, say) the window cannot open. A program without a console
// tells the player in a message box, besides its standard error, and ends with status 1.
TEST(LauncherProgram, StartFailureIsShownInAMessageBox) {
  const fs::path dir = test::fresh_test_folder("vantir-start-failure");
  test::ScopedEnv env;
  env.set("VANTIR_LAUNCHER_DATA", path_to_utf8(dir / "data"));
  env.set("VANTIR_LAUNCHER_BASE", "http://127.0.0.1:9/");
  // Standard error goes to a file, read once the program has ended.
  const fs::path errors = dir / "stderr.txt";
  const HANDLE process = test::start_with_errors_in_file(kLauncher, L"", errors);
  ASSERT_NE(process, nullptr) << ::GetLastError();

  // The box of that process, answered as the player would; 30 s at most, then the program is
  // ended so a missing box fails here instead of hanging.
  std::wstring shown;
  const ULONGLONG deadline = ::GetTickCount64() + 30000;
  while (shown.empty() && ::GetTickCount64() < deadline &&
         ::WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
    for (HWND box = ::FindWindowW(L"#32770", nullptr); box != nullptr;
         box = ::FindWindowExW(nullptr, box, L"#32770", nullptr)) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(box, &owner);
      // A box still being built has no title or text yet; it shows once it is whole.
      if (owner != ::GetProcessId(process) || !::IsWindowVisible(box)) continue;
      wchar_t title[256] = {};
      wchar_t text[1024] = {};
      ::GetWindowTextW(box, title, 256);
      ::GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the message's own text control
      if (title[0] == L'\0' || text[0] == L'\0') continue;
      EXPECT_STREQ(title, L"Vantir Online");
      shown = text;
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      break;
    }
  }
  if (::WaitForSingleObject(process, 10000) == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 99);
    ::WaitForSingleObject(process, 5000);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  std::ifstream in(errors, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(written.starts_with("Error: cannot open the window")) << written;
  EXPECT_TRUE(shown.starts_with(L"Error: cannot open the window")) << path_to_utf8(fs::path(shown));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vantir
