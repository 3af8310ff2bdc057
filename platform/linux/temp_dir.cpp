// The temporary folder on Linux.
#include "platform/temp_dir.h"

#include <cstdlib>

namespace vantir::platform {

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

}  // namespace vantir::platform
