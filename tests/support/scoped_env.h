// Sets or clears environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace vantir::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // Sets `name` to `value`, or clears it when `value` is absent.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, get(name));
    apply(name, value);
    return *this;
  }
  ScopedEnv& clear(const std::string& name) { return set(name, std::nullopt); }

 private:
#ifdef _WIN32
  // The launcher reads the Win32 environment in UTF-16, and the C runtime's _putenv_s cannot
  // set an empty value (it removes the variable), so go through the Win32 calls.
  static std::wstring widen(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(size));
    return out;
  }
  static std::optional<std::string> get(const std::string& name) {
    const std::wstring wide_name = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    std::string out(value.size() * 3, '\0');
    out.resize(static_cast<size_t>(
        ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(),
                              static_cast<int>(out.size()), nullptr, nullptr)));
    return out;
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
  }
#else
  static std::optional<std::string> get(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    return old ? std::optional<std::string>(old) : std::nullopt;
  }
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
#endif

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantir::test
