// Removal below a folder on Linux: each folder on the way opened with O_NOFOLLOW, then
// unlinkat in the last one, so a link planted on the way is never walked through.
#include "platform/remove_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"

namespace vantir::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

bool is_link(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<Removal> remove_beneath(const std::filesystem::path& root,
                               std::span<const std::filesystem::path> components, bool folder) {
  if (components.empty()) return Removal::kept;
  Descriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return Removal::absent;
    return fail(os_error_text(errno));
  }
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return Removal::absent;
      // A link (ELOOP) or a file (ENOTDIR) where a folder was.
      if (errno == ELOOP || errno == ENOTDIR) return Removal::kept;
      return fail(os_error_text(errno));
    }
    dir.reset(next);
  }
  // unlinkat never follows the last component: a link goes, its target stays.
  if (::unlinkat(dir.get(), components.back().c_str(), folder ? AT_REMOVEDIR : 0) == 0) {
    return Removal::removed;
  }
  switch (errno) {
    case ENOENT:
      return Removal::absent;
    case EISDIR:     // a folder where a file was asked for
    case ENOTDIR:    // a file or link where a folder was asked for
    case ENOTEMPTY:  // a folder that still holds something
    case EEXIST:
      return Removal::kept;
    default:
      return fail(os_error_text(errno));
  }
}

}  // namespace vantir::platform
