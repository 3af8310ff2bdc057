// Running programs on Linux: each process's /proc/{pid}/exe link names its program file.
#include "platform/running_program.h"

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

namespace vantir::platform {
namespace fs = std::filesystem;

bool program_is_running(const fs::path& program) {
  std::error_code error;
  fs::path wanted = fs::weakly_canonical(program, error);
  if (error) wanted = program.lexically_normal();
  // A program file replaced while it ran reads as "{path} (deleted)".
  const std::string deleted = wanted.native() + " (deleted)";
  fs::directory_iterator it("/proc", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name.front()))) continue;
    std::error_code unreadable;
    const fs::path exe = fs::read_symlink(it->path() / "exe", unreadable);
    if (unreadable) continue;  // gone, a kernel thread, or another user's
    if (exe == wanted || exe.native() == deleted) return true;
  }
  return false;
}

}  // namespace vantir::platform
