// Environment variables on Windows: UTF-16, read with GetEnvironmentVariableW.
#include "platform/env.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace vantir::platform {
namespace {

std::optional<std::wstring> read_wide(const char* name) {
  const std::wstring wide_name = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    // Zero is both "unset" and "set to the empty text"; the error code tells them apart.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  return value;
}

}  // namespace

std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = read_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = read_wide(name);
  if (!value || !win::is_valid_utf16(*value)) return std::nullopt;
  return win::narrow(*value);
}

}  // namespace vantir::platform
