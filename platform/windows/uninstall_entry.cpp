// The Apps and features entry: HKCU\...\Uninstall\VantirOnline, the current user's own list, so
// no administrator rights are needed.
#include "platform/uninstall_entry.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/error_text.h"
#include "platform/windows/wide.h"

namespace vantir::platform {
namespace {

// Creates, fills and deletes one registry key of the current user. Registration opens the key or
// creates it, writes the texts and then the numbers, and stops at the first error; values written
// by then stay, and a later registration overwrites them. Key closes the handle on every way out.
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VantirOnline";

Failure registry_failure(LSTATUS status) {
  return fail(os_error_text(static_cast<int>(status)));
}

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For a call that stores a new handle here. Use it on an empty Key: a handle already held would
  // be overwritten without being closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The size is in bytes and counts the closing null, as REG_SZ requires: "1.2" is stored as (3 + 1)
// * 2 = 8 bytes.
LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS set_number(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

}  // namespace

Status register_uninstall_entry(const UninstallEntry& entry) {
  Key key;
  LSTATUS status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return registry_failure(status);
  // Capped before the cast to 32 bits: 0x100000000 KB would otherwise wrap to 0, and is written as
  // 0xFFFFFFFF instead.
  const DWORD size_kb =
      static_cast<DWORD>(std::min<uint64_t>(entry.estimated_size_kb, 0xFFFFFFFFu));
  const struct {
    const wchar_t* name;
    std::wstring value;
  } texts[] = {
      {L"DisplayName", win::widen(entry.display_name)},
      {L"DisplayIcon", entry.display_icon.wstring()},
      {L"DisplayVersion", win::widen(entry.display_version)},
      {L"Publisher", win::widen(entry.publisher)},
      {L"InstallLocation", entry.install_location.wstring()},
      {L"UninstallString", win::widen(entry.uninstall_string)},
  };
  for (const auto& text : texts) {
    if ((status = set_text(key.get(), text.name, text.value)) != ERROR_SUCCESS) {
      return registry_failure(status);
    }
  }
  if ((status = set_number(key.get(), L"EstimatedSize", size_kb)) != ERROR_SUCCESS ||
      (status = set_number(key.get(), L"NoModify", 1)) != ERROR_SUCCESS ||
      (status = set_number(key.get(), L"NoRepair", 1)) != ERROR_SUCCESS) {
    return registry_failure(status);
  }
  return {};
}

// A key that is already gone counts as success, so removing twice is harmless. RegDeleteKeyW
// refuses a key that has subkeys, and that comes back as a failure.
Status remove_uninstall_entry() {
  const LSTATUS status = ::RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return registry_failure(status);
  return {};
}

}  // namespace vantir::platform
