// The running process on Linux.
#include "platform/process.h"

#include <unistd.h>

#include <system_error>

#include "platform/error_text.h"

namespace vantir::platform {

// Asks the kernel about the calling process: getpid gives its id, the /proc/self/exe link its
// program's path.
uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  // Once the program's file is unlinked, the link text ends in " (deleted)" and is returned that
  // way without an error.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running program: " + error_code_text(error));
  return path;
}

}  // namespace vantir::platform
