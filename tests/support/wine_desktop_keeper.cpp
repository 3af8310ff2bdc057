// Keeps Wine's desktop process alive while the Windows tests run. Wine starts that process
// (explorer.exe /desktop) for the first program that needs a desktop, hands it that program's
// standard output and error, and closes it a second after its last user ends: a test program
// that happened to start it would hold ctest's pipe open until its time-out. Started first, with
// nothing to hand on, this program stays a user of the desktop until the Wine server ends.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: wine_desktop_keeper READY_FILE\n", stderr);
    return 2;
  }
  // Attaches this thread to the desktop, starting the desktop process when it is not running.
  if (::GetDesktopWindow() == nullptr) return 1;
  const HANDLE ready = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(ready);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}
