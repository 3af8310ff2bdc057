// Starting a program on Windows with its standard error in a file. Not through a pipe: under Wine
// a helper the program starts (the desktop process, say) can inherit the pipe and hold it open
// long after the program has ended.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace vantir::test {

// The started program's process handle (its thread handle closed), or nullptr with the error in
// GetLastError().
inline HANDLE start_with_errors_in_file(const std::filesystem::path& program,
                                        const std::wstring& arguments,
                                        const std::filesystem::path& errors) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE error_file = ::CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (error_file == INVALID_HANDLE_VALUE) return nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = error_file;
  PROCESS_INFORMATION process{};
  std::wstring line = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  const DWORD error = ::GetLastError();
  ::CloseHandle(error_file);
  if (!started) {
    ::SetLastError(error);
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace vantir::test
