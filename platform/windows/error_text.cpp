// System error texts on Windows: FormatMessageW, then the Win32 code.
#include "platform/error_text.h"

#include <windows.h>

#include <cstring>

#include "platform/windows/wide.h"

namespace vantir::platform {

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = win::narrow(std::wstring_view(buffer, length));
    // The system's texts end with a line break.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return os_error_text(error.value());
  // The C library's errno values are not Windows error numbers: "(os error 20)" would name
  // another error here. Their own text says all there is.
  return error.message();
}

}  // namespace vantir::platform
