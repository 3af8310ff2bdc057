// System error texts in the launcher's one form: "{message} (os error {code})".
#pragma once

#include <string>
#include <system_error>

namespace vantir::platform {

// The calling thread's last system error code: errno on Linux, GetLastError on Windows.
int last_os_error();

// "{message} (os error {code})" for a system error code of this platform.
std::string os_error_text(int code);

// The same for a std::error_code from the standard library (file system calls). On Windows an
// error of the generic category (an errno value) is its text alone, without a number.
std::string error_code_text(const std::error_code& error);

}  // namespace vantir::platform
