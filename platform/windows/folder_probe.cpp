// Folder facts on Windows; the write probe uses CREATE_NEW, so nothing that was already there is
// written.
#include "platform/folder_probe.h"

#include <windows.h>

#include "platform/error_text.h"
#include "platform/windows/wide.h"

namespace vantir::platform {

bool is_existing_folder(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status probe_write(const std::filesystem::path& folder, std::string_view name) {
  const auto probe = folder / win::widen(name);
  // DeleteFileW removes a link itself, never what it points to.
  ::DeleteFileW(probe.c_str());
  HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(os_error_text(last_os_error()));
  ::CloseHandle(file);
  ::DeleteFileW(probe.c_str());
  return {};
}

Status probe_new_folder(const std::filesystem::path& folder, std::string_view name) {
  const auto probe = folder / win::widen(name);
  // Both remove a link itself (a file link, a folder link or junction), never what it points to.
  ::DeleteFileW(probe.c_str());
  ::RemoveDirectoryW(probe.c_str());
  if (!::CreateDirectoryW(probe.c_str(), nullptr)) return fail(os_error_text(last_os_error()));
  // The folder is held open without sharing deletion while the file is made, so it cannot be
  // swapped for a link meanwhile.
  HANDLE held = ::CreateFileW(probe.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  Status made = probe_write(probe, name);
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  ::RemoveDirectoryW(probe.c_str());
  return made;
}

}  // namespace vantir::platform
