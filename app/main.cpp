// The launcher's entry: the command line, then the window until it closes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/shell.h"
#include "release/version_line.h"
#include "worker/background_run.h"
#include "worker/self_update.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <filesystem>
#include <system_error>

#include "model/data_locations.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/temp_dir.h"
#include "platform/windows/wide.h"
#include "worker/uninstall.h"
#endif

#ifdef _WIN32
namespace {

// A library loaded by name is looked up in the system folder only: a DLL that a download left
// beside the launcher (the Downloads folder holds whatever the browser saved) is never loaded.
void load_libraries_from_the_system_folder_only() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The system folder's copy of a library, by its full path.
HMODULE load_system_library(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return ::LoadLibraryExW((std::wstring(folder, length) + L"\\" + name).c_str(), nullptr, 0);
}

// Windows keeps a running program's file, so the launcher's copy in the game folder (what the
// system's uninstall entry runs) could not remove itself. It hands the uninstall to a copy of
// itself in a folder of its own under the temporary folder and ends; the copy, run from
// there, removes the game folder's one. True when the hand-off was made.
bool hand_uninstall_to_a_copy() {
  const auto self = vantir::platform::running_executable();
  const auto game = vantir::installed_game_folder(vantir::data_dir());
  std::error_code error;
  if (!self || !game || !std::filesystem::equivalent(self->parent_path(), *game, error)) {
    return false;
  }
  const std::filesystem::path folder =
      vantir::platform::temp_dir() /
      ("VantirOnline-uninstall-" + std::to_string(vantir::platform::process_id()));
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path copy = folder / self->filename();
  if (error || !std::filesystem::copy_file(*self, copy,
                                           std::filesystem::copy_options::overwrite_existing,
                                           error)) {
    return false;
  }
  vantir::platform::SpawnOptions options;
  options.program = copy;
  options.args = {"--uninstall"};
  options.working_dir = folder;
  return vantir::platform::spawn_detached(options).ok();
}

// A windowed program has no console: without a message box a failed start would show nothing.
void show_start_failure(const std::string& text) {
  ::MessageBoxW(nullptr, vantir::platform::win::widen(text).c_str(), L"Vantir Online",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace
#endif

namespace {

// Help and refusals of the command line, to whoever asked. A windowed program on Windows has
// standard streams only when they were redirected: from a console it writes to that console,
// and started from the desktop it shows a message box.
void tell(const std::string& text, bool error) {
#ifdef _WIN32
  const HANDLE stream = ::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) {
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
      const HANDLE console =
          ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
      bool written = false;
      if (console != INVALID_HANDLE_VALUE) {
        // The console's prompt came back when the program started: begin on a line of its own.
        const std::wstring wide = vantir::platform::win::widen("\n" + text);
        DWORD count = 0;
        written = ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &count,
                                  nullptr) != 0;
        ::CloseHandle(console);
      }
      ::FreeConsole();
      if (written) return;
    }
    ::MessageBoxW(nullptr, vantir::platform::win::widen(text).c_str(), L"Vantir Online",
                  MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND);
    return;
  }
#endif
  std::fputs(text.c_str(), error ? stderr : stdout);
  std::fflush(error ? stderr : stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> owned;
#ifdef _WIN32
  load_libraries_from_the_system_folder_only();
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
  load_system_library(L"xinput1_4.dll");
#else
  owned.assign(argv, argv + argc);
#endif
  // Before any thread: the channel to a launcher that started this one and waits for its window.
  const bool awaited = vantir::begin_handover();
  const std::vector<std::string_view> args(owned.begin(), owned.end());
  // A mistyped option must not start a normal run: say what was not understood.
  if (const auto unknown = vantir::first_unknown_argument(args)) {
    tell(vantir::unknown_argument_text(*unknown) + "\n", /*error=*/true);
    return 2;
  }
  // Answered without a window, so packagers and scripts can ask on a machine without a display.
  if (vantir::asks_for_help(args)) {
    tell(vantir::help_text(), /*error=*/false);
    return 0;
  }
  if (vantir::asks_for_version(args)) {
    std::puts(vantir::version_line({}).c_str());
    return 0;
  }
  // The run the system starts while the player is away: no window, no question.
  if (vantir::asks_for_background(args)) {
    const auto outcome = vantir::run_in_background();
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(outcome));
  }
  const auto screenshot = vantir::parse_command_line(args);
#ifdef _WIN32
  if (!screenshot && vantir::asks_for_uninstall(args) && hand_uninstall_to_a_copy()) return 0;
#endif
  const int status = vantir::run_launcher(screenshot, vantir::asks_for_uninstall(args));
  // A launcher that cannot open its window gives its place back to the one it replaced, if that
  // is still beside it. When the old launcher is still waiting, it does that itself.
  if (status != 0 && !screenshot && !awaited) {
    vantir::restore_previous_launcher_after_failed_start();
  }
#ifdef _WIN32
  // Screenshot runs are unattended: their standard error is all they report. A launcher that an
  // older one is waiting for leaves the telling to that one, which carries on with a notice.
  if (status != 0 && !screenshot && !awaited) show_start_failure(vantir::start_failure());
#endif
  // A worker still running ends with the process: leave without running static destructors
  // under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
