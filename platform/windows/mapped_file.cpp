// Mapped files on Windows: a section over a file opened as the File facility opens them.
#include "platform/mapped_file.h"

#include <windows.h>

#include "platform/error_text.h"

namespace vantir::platform {
namespace {

Failure os_failure() {
  return fail(os_error_text(last_os_error()));
}

HANDLE native(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Maps the whole of an open file; the file handle is the caller's to keep or close.
Status map(HANDLE file, uint64_t size, bool write, intptr_t& mapping, char*& data) {
  const HANDLE section =
      ::CreateFileMappingW(file, nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (section == nullptr) return os_failure();
  mapping = reinterpret_cast<intptr_t>(section);
  void* view = ::MapViewOfFile(section, write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                               static_cast<SIZE_T>(size));
  if (view == nullptr) return os_failure();
  data = static_cast<char*>(view);
  return {};
}

}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  MappedFile mapped;
  // Shared for deletion too: the new file is renamed over this one once it is unmapped.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure();
  mapped.file_ = reinterpret_cast<intptr_t>(file);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return os_failure();
  if (size.QuadPart <= 0 || ::GetFileType(file) != FILE_TYPE_DISK) {
    return fail("not a file with content");
  }
  mapped.size_ = static_cast<size_t>(size.QuadPart);
  if (auto mapped_view = map(file, mapped.size_, false, mapped.mapping_, mapped.data_);
      !mapped_view) {
    return mapped_view.failure();
  }
  return mapped;
}

Result<MappedFile> MappedFile::create_new(const std::filesystem::path& path, uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return fail("no size to map");
  // As File::create_new: a stale entry goes first without being followed, and CREATE_NEW fails
  // on anything planted in between.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::RemoveDirectoryW(path.c_str());
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      ::DeleteFileW(path.c_str());
    }
  }
  MappedFile mapped;
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure();
  mapped.file_ = reinterpret_cast<intptr_t>(file);
  mapped.size_ = static_cast<size_t>(size);
  // The section sets the file's length.
  if (auto mapped_view = map(file, size, true, mapped.mapping_, mapped.data_); !mapped_view) {
    return mapped_view.failure();
  }
  return mapped;
}

Result<MappedFile> MappedFile::open_existing(const std::filesystem::path& path, uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return fail("no size to map");
  MappedFile mapped;
  // The entry itself, never what a link or junction points to.
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_failure();
  mapped.file_ = reinterpret_cast<intptr_t>(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return os_failure();
  const uint64_t length = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file) != FILE_TYPE_DISK || length != size) {
    return fail("not a file of that size");
  }
  mapped.size_ = static_cast<size_t>(size);
  if (auto mapped_view = map(file, size, true, mapped.mapping_, mapped.data_); !mapped_view) {
    return mapped_view.failure();
  }
  return mapped;
}

Status MappedFile::close() {
  Status status;
  if (data_ != nullptr && !::UnmapViewOfFile(data_)) status = os_failure();
  data_ = nullptr;
  size_ = 0;
  if (mapping_ != 0) ::CloseHandle(native(mapping_));
  mapping_ = 0;
  if (file_ != -1) ::CloseHandle(native(file_));
  file_ = -1;
  return status;
}

}  // namespace vantir::platform
