// Files on Linux: plain descriptors, one stat per metadata read, rename(2).
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error_text.h"

namespace vantir::platform {

namespace {

Failure os_failure() {
  return fail(os_error_text(errno));
}

// The process's umask, read without changing it (umask(2) can only swap it, which would race
// with files created on other threads). Kernels before 4.7 lack the field: assume 022.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t value = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned int parsed = 0;
        if (std::sscanf(line, "Umask: %o", &parsed) == 1) {
          value = static_cast<mode_t>(parsed & 0777);
          break;
        }
      }
      std::fclose(status);
    }
    return value;
  }();
  return mask;
}

mode_t with_execute(mode_t mode) {
  return mode | (0111 & ~process_umask());
}

}  // namespace

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.mode = st.st_mode & 07777;
  return info;
}

bool lacks_execute(const FileInfo& info) {
  return with_execute(static_cast<mode_t>(info.mode)) != info.mode;
}

Status grant_execute(const std::filesystem::path& path) {
  // Changed through a descriptor of the file itself: a link at the path fails here (ELOOP)
  // rather than lending its permission change to a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_failure();
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (const mode_t mode = st.st_mode & 07777;
             with_execute(mode) != mode && ::fchmod(fd, with_execute(mode)) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) return fail(os_error_text(error));
  return {};
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_failure();
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<File> File::open_read(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO opens at once (a plain open waits for a writer); it means
  // nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_failure();
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Whole files are read front to back: let the kernel read ahead further.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

Result<File> File::create(const std::filesystem::path& path, bool executable) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure();
  File file(fd);
  if (executable) {
    // A truncated file keeps its old mode, so set the bits rather than rely on the create mode.
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_failure();
    const mode_t mode = st.st_mode & 07777;
    if (with_execute(mode) != mode && ::fchmod(fd, with_execute(mode)) != 0) return os_failure();
  }
  return file;
}

Result<File> File::create_new(const std::filesystem::path& path, bool executable) {
  // unlink never follows a link. What it cannot remove (a folder) ends here with its reason.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure();
  // O_EXCL | O_NOFOLLOW: a link or file planted after the unlink fails the create instead of
  // redirecting it. The umask trims the mode as for any new file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        executable ? 0777 : 0666);
  if (fd < 0) return os_failure();
  return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path) {
  // Like create_new, never through a link planted at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure();
  File file(fd);
  if (::lseek(fd, 0, SEEK_END) < 0) return os_failure();
  return file;
}

Result<File> File::create_private(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return os_failure();
  File file(fd);
  // The umask can only take bits away, but a file system may add them: make sure.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return os_failure();
  return file;
}

Result<size_t> File::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return os_failure();
  }
}

Status File::write_all(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    data = data.subspan(static_cast<size_t>(put));
  }
  return {};
}

Status File::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  // The descriptor is gone even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return os_failure();
  return {};
}

}  // namespace vantir::platform
