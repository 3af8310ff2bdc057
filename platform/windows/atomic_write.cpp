// Whole-file replacement on Windows: a new file beside the target, FlushFileBuffers, then
// MoveFileExW with MOVEFILE_REPLACE_EXISTING.
#include "platform/atomic_write.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/error_text.h"

namespace vantir::platform {

namespace {

Status give_up(HANDLE file, const std::wstring& temp, DWORD error) {
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  ::DeleteFileW(temp.c_str());
  return fail(os_error_text(static_cast<int>(error)));
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view contents) {
  // Unique per process and call, so two launchers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  const std::wstring temp = target.native() + L"." + std::to_wstring(::GetCurrentProcessId()) +
                            L"." + std::to_wstring(counter++) + L".tmp";
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(os_error_text(static_cast<int>(::GetLastError())));

  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(file, contents.data(), chunk, &written, nullptr)) {
      return give_up(file, temp, ::GetLastError());
    }
    contents.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file)) return give_up(file, temp, ::GetLastError());
  if (!::CloseHandle(file)) return give_up(INVALID_HANDLE_VALUE, temp, ::GetLastError());
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return give_up(INVALID_HANDLE_VALUE, temp, ::GetLastError());
  }
  return {};
}

}  // namespace vantir::platform
