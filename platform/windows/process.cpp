// The running process on Windows.
#include "platform/process.h"

#include <windows.h>

#include <string>

#include "platform/error_text.h"

namespace vantir::platform {

uint32_t process_id() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

Result<std::filesystem::path> running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail("cannot find the running program: " + os_error_text(last_os_error()));
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    // Truncated: try again with more room (long paths can reach 32,767 characters).
    if (buffer.size() >= 32768) return fail("cannot find the running program: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vantir::platform
