// System error texts on Linux: strerror, then the errno value.
#include "platform/error_text.h"

#include <cerrno>
#include <cstring>

namespace vantir::platform {

int last_os_error() { return errno; }

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string error_code_text(const std::error_code& error) {
  // Both the system and the generic category hold errno values here.
  return os_error_text(error.value());
}

}  // namespace vantir::platform
