// Removal below a folder on Windows: each folder on the way is opened without following a
// reparse point and held open without delete sharing, so it cannot be renamed away and replaced
// by a junction meanwhile; the last entry is opened as itself and deleted through its handle.
#include "platform/remove_entry.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "platform/error_text.h"

namespace vantir::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle open_entry(const std::filesystem::path& path, DWORD access, DWORD share) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<Removal> remove_beneath(const std::filesystem::path& root,
                               std::span<const std::filesystem::path> components, bool folder) {
  if (components.empty()) return Removal::kept;
  std::vector<UniqueHandle> held;
  std::filesystem::path path = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    path /= components[i];
    UniqueHandle dir = open_entry(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!dir) {
      const DWORD error = ::GetLastError();
      if (missing(error)) return Removal::absent;
      return fail(os_error_text(static_cast<int>(error)));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(dir.get(), &info)) {
      return fail(os_error_text(static_cast<int>(::GetLastError())));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Removal::kept;
    }
    held.push_back(std::move(dir));
  }
  path /= components.back();
  UniqueHandle entry = open_entry(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!entry) {
    const DWORD error = ::GetLastError();
    if (missing(error)) return Removal::absent;
    return fail(os_error_text(static_cast<int>(error)));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(entry.get(), &info)) {
    return fail(os_error_text(static_cast<int>(::GetLastError())));
  }
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link of either kind counts as a file: it goes itself, and is never a folder to empty.
  if (folder ? (link || !directory) : (directory && !link)) return Removal::kept;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only file refuses deletion; the uninstall removes it all the same.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_DIR_NOT_EMPTY) return Removal::kept;
    return fail(os_error_text(static_cast<int>(error)));
  }
  return Removal::removed;
}

}  // namespace vantir::platform
