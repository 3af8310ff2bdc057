// Background priority on Windows: the process's background mode lowers its processor, I/O and
// memory priority together.
#include "platform/background_priority.h"

#include <windows.h>

#include "platform/error_text.h"

namespace vantir::platform {

Status enter_background_priority() {
  if (!::SetPriorityClass(::GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN)) {
    return fail("cannot lower the priority: " + os_error_text(last_os_error()));
  }
  return {};
}

}  // namespace vantir::platform
