// Home and private temporary folders on Linux.
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace vantir::platform {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

bool is_private_folder(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path private_temp_folder(const char* name) {
  const auto path = temp_dir() / (std::string(name) + "-" + std::to_string(::getuid()));
  if (::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_private_folder(path))) {
    return path;
  }
  // Someone else got there first (or the folder cannot be made): use a fresh one, the same one
  // for every later call so the launcher's files stay together.
  static std::mutex mutex;
  static std::filesystem::path fallback;
  std::lock_guard lock(mutex);
  if (fallback.empty()) {
    std::string pattern = (temp_dir() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      fallback = pattern;
    } else {
      fallback = path;  // nothing better exists; writes there will fail with a clear error
    }
  }
  return fallback;
}

}  // namespace vantir::platform
