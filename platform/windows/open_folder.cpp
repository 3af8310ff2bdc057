// The file manager through the shell's "open" verb on the folder.
#include "platform/open_folder.h"

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include "base/unicode.h"
#include "platform/error_text.h"

namespace vantir::platform {

Status open_folder(const std::filesystem::path& folder) {
  // Explorer may start on a thread that needs COM; ShellExecuteW asks for it to be ready.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const int error = static_cast<int>(::GetLastError());
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values above 32 mean success; the others are old error numbers, with the real cause in
  // the thread's last error.
  if (reinterpret_cast<INT_PTR>(result) <= 32) {
    return fail("cannot open " + path_to_utf8(folder) + ": " + os_error_text(error));
  }
  return {};
}

}  // namespace vantir::platform
