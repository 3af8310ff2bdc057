// Loaded into a test's child with LD_PRELOAD, never into the programs themselves: close() of a
// file whose name ends in $VANTIR_FAIL_CLOSE_SUFFIX really closes it and then reports EIO, the
// way NFS and FUSE file systems report a write they lost only when the file is closed.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool name_ends_with(int fd, const char* suffix) {
  char link[64];
  char name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, name, sizeof name - 1);
  const size_t wanted = std::strlen(suffix);
  return length > 0 && static_cast<size_t>(length) >= wanted &&
         std::memcmp(name + length - wanted, suffix, wanted) == 0;
}

}  // namespace

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const auto real_close = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  const char* suffix = std::getenv("VANTIR_FAIL_CLOSE_SUFFIX");
  const bool fail = suffix != nullptr && *suffix != '\0' && name_ends_with(fd, suffix);
  const int result = real_close(fd);
  if (fail && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}
