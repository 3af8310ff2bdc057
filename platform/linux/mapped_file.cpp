// Mapped files on Linux: mmap over a descriptor opened as the File facility opens them.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include "platform/error_text.h"

namespace vantir::platform {
namespace {

Failure os_failure() {
  return fail(os_error_text(errno));
}

// The whole of an open file, shared with the file itself.
Result<char*> map_shared(int fd, size_t size, int protection) {
  void* data = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return os_failure();
  return static_cast<char*>(data);
}

}  // namespace

Result<MappedFile> MappedFile::open_read(const std::filesystem::path& path) {
  MappedFile mapped;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure();
  mapped.file_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) return fail("not a file with content");
  auto data = map_shared(fd, static_cast<size_t>(info.st_size), PROT_READ);
  if (!data) return data.failure();
  mapped.data_ = *data;
  mapped.size_ = static_cast<size_t>(info.st_size);
  // Read front to back, mostly.
  ::madvise(mapped.data_, mapped.size_, MADV_SEQUENTIAL);
  return mapped;
}

Result<MappedFile> MappedFile::create_new(const std::filesystem::path& path, uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return fail("no size to map");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure();
  MappedFile mapped;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure();
  mapped.file_ = fd;
  // Blocks taken now: a full disk fails here rather than as a fault on a mapped page.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    if (error != EOPNOTSUPP && error != EINVAL) return fail(os_error_text(error));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return os_failure();
  }
  auto data = map_shared(fd, static_cast<size_t>(size), PROT_READ | PROT_WRITE);
  if (!data) return data.failure();
  mapped.data_ = *data;
  mapped.size_ = static_cast<size_t>(size);
  return mapped;
}

Result<MappedFile> MappedFile::open_existing(const std::filesystem::path& path, uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return fail("no size to map");
  MappedFile mapped;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure();
  mapped.file_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != size) {
    return fail("not a file of that size");
  }
  auto data = map_shared(fd, static_cast<size_t>(size), PROT_READ | PROT_WRITE);
  if (!data) return data.failure();
  mapped.data_ = *data;
  mapped.size_ = static_cast<size_t>(size);
  return mapped;
}

Status MappedFile::close() {
  Status status;
  if (data_ != nullptr) {
    // Written back as any written page is; the blocks were reserved when the file was made.
    if (::munmap(data_, size_) != 0) status = os_failure();
    data_ = nullptr;
    size_ = 0;
  }
  if (file_ >= 0) {
    ::close(static_cast<int>(file_));
    file_ = -1;
  }
  return status;
}

}  // namespace vantir::platform
