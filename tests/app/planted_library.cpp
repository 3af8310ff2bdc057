// A library that proves it was loaded: when a process loads it, it creates the file that the
// variable VANTIR_PLANTED_MARKER names. Planted beside the launcher under a system library's name.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t marker[1024];
    const DWORD length = ::GetEnvironmentVariableW(L"VANTIR_PLANTED_MARKER", marker, 1024);
    if (length > 0 && length < 1024) {
      const HANDLE file = ::CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
  }
  return TRUE;
}
