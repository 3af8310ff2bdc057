// Files on Windows: Win32 handles, last-write times as FILETIME, MoveFileExW.
#include "platform/file.h"

#include <windows.h>

#include <chrono>

#include "platform/error_text.h"
#include "platform/windows/move_file.h"

namespace vantir::platform {

namespace {

Failure os_failure() {
  return fail(os_error_text(last_os_error()));
}

HANDLE native(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// 100-nanosecond units since 1601 to whole seconds since 1970, rounded down; 0 before 1970.
uint64_t unix_seconds(FILETIME time) {
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;
  return ticks > kEpochTicks ? (ticks - kEpochTicks) / 10000000ULL : 0;
}

}  // namespace

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FileInfo info;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info.modified = unix_seconds(data.ftLastWriteTime);
    info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    return info;
  }
  // A link: open what it points to. No access rights are asked for, so a file that another
  // program holds open without sharing still answers.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION by_handle;
  const BOOL ok = ::GetFileInformationByHandle(handle, &by_handle);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  info.size = (uint64_t{by_handle.nFileSizeHigh} << 32) | by_handle.nFileSizeLow;
  info.modified = unix_seconds(by_handle.ftLastWriteTime);
  info.directory = (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  return info;
}

bool lacks_execute(const FileInfo&) {
  return false;
}

Status grant_execute(const std::filesystem::path&) {
  return {};
}

namespace win {

DWORD move_file_patiently(const wchar_t* from, const wchar_t* to, DWORD flags) {
  // Virus scanners, indexers and sync clients open new files for a moment without sharing them;
  // the move is tried again for a while before that counts as a failure.
  const auto deadline = std::chrono::steady_clock::now() + kRenameRetryTime;
  for (;;) {
    if (::MoveFileExW(from, to, flags)) return 0;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= deadline) return error;
    ::Sleep(50);
  }
}

}  // namespace win

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const DWORD error = win::move_file_patiently(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (error != 0) return fail(os_error_text(static_cast<int>(error)));
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(native(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(native(handle_));
}

Result<File> File::open_read(const std::filesystem::path& path) {
  // Sharing everything: a file that another program has open for writing can still be read,
  // and only a program that shares nothing keeps us out.
  const HANDLE handle = ::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure();
  return File(reinterpret_cast<intptr_t>(handle));
}

Result<File> File::create(const std::filesystem::path& path, bool) {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure();
  return File(reinterpret_cast<intptr_t>(handle));
}

Result<File> File::create_new(const std::filesystem::path& path, bool) {
  // A stale entry goes first; deleting a link (a reparse point) removes the link itself, never
  // its target, and a folder link is removed with RemoveDirectoryW, which does not follow it.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::RemoveDirectoryW(path.c_str());
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::DeleteFileW(path.c_str());
    }
  }
  // CREATE_NEW fails on anything planted in between, a link included, instead of opening it.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure();
  return File(reinterpret_cast<intptr_t>(handle));
}

Result<File> File::create_private(const std::filesystem::path& path) {
  // No mode bits here: the file takes its folder's access rules. CREATE_NEW never opens what is
  // already there.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure();
  return File(reinterpret_cast<intptr_t>(handle));
}

Result<File> File::open_append(const std::filesystem::path& path) {
  // Like create_new, never through a link planted at the path.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_failure();
  File file(reinterpret_cast<intptr_t>(handle));
  LARGE_INTEGER none{};
  if (!::SetFilePointerEx(handle, none, nullptr, FILE_END)) return os_failure();
  return file;
}

Result<size_t> File::read(std::span<char> buffer) {
  DWORD got = 0;
  const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!::ReadFile(native(handle_), buffer.data(), want, &got, nullptr)) return os_failure();
  return static_cast<size_t>(got);
}

Status File::write_all(std::span<const char> data) {
  while (!data.empty()) {
    const DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!::WriteFile(native(handle_), data.data(), want, &put, nullptr)) return os_failure();
    data = data.subspan(put);
  }
  return {};
}

Status File::close() {
  if (handle_ == -1) return {};
  const HANDLE handle = native(handle_);
  handle_ = -1;
  if (!::CloseHandle(handle)) return os_failure();
  return {};
}

}  // namespace vantir::platform
