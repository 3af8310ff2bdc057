// The file manager through the shell's "open" verb on the folder.
#include "platform/open_folder.h"

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <system_error>

#include "base/unicode.h"
#include "platform/error_text.h"

namespace vantir::platform {

Status open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  const std::string shown = path_to_utf8(error ? folder : absolute);
  if (error || !std::filesystem::is_directory(absolute, error)) {
    return fail("cannot open " + shown + ": the folder does not exist");
  }
  // Explorer may start on a thread that needs COM; the shell asks for it to be ready.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring path = absolute.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: done before this returns, also on a thread that ends right after. NO_UI: a
  // missing association is reported here instead of in a dialog of the shell's own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info) != FALSE;
  const DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (opened) return {};
  if (code == ERROR_NO_ASSOCIATION) {
    return fail("cannot open " + shown +
                ": no program to open folders is set up (Windows associates none with "
                "folders)");
  }
  return fail("cannot open " + shown + ": " + os_error_text(static_cast<int>(code)));
}

}  // namespace vantir::platform
