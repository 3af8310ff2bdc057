// The launcher's entry: the command line, then the window until it closes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/shell.h"
#include "platform/spawn.h"
#include "update/version_line.h"
#include "worker/self_update.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> owned;
#ifdef _WIN32
  // The narrow arguments are in the ANSI code page; take the wide ones and use UTF-8 inside.
  (void)argc;
  (void)argv;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) owned.push_back(vantir::platform::win::narrow(wide[i]));
    LocalFree(wide);
  }
  // GLFW loads XInput when it starts and unloads it when it ends. Wine's XInput runs a thread of
  // its own that can still be inside the library after the unload, which crashes the exit; one
  // more reference keeps the library mapped until the process ends.
  LoadLibraryW(L"xinput1_4.dll");
#else
  owned.assign(argv, argv + argc);
#endif
  // Before any thread: the channel to a launcher that started this one and waits for its window.
  const bool awaited = vantir::platform::take_handover();
  const std::vector<std::string_view> args(owned.begin(), owned.end());
  // Answered without a window, so packagers and scripts can ask on a machine without a display.
  if (vantir::asks_for_version(args)) {
    std::puts(vantir::version_line({}).c_str());
    return 0;
  }
  const auto screenshot = vantir::parse_command_line(args);
  const int status = vantir::run_launcher(screenshot);
  // A launcher that cannot open its window gives its place back to the one it replaced, if that
  // is still beside it. When the old launcher is still waiting, it does that itself.
  if (status != 0 && !screenshot && !awaited) {
    vantir::restore_previous_launcher_after_failed_start();
  }
  // A worker still running ends with the process: leave without running static destructors
  // under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
