// The temporary folder on Windows.
#include "platform/temp_dir.h"

#include <windows.h>

namespace vantir::platform {

// GetTempPathW gives the folder; zero (failure) or a length above 261, too long for the buffer,
// gives the fixed path.
std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace vantir::platform
