// A run that nobody waits for yields to everything else on the machine.
#pragma once

#include "base/result.h"

namespace vantir::platform {

// Lowers the calling process to background priority: on Linux nice 19 and the idle I/O class,
// on Windows PROCESS_MODE_BACKGROUND_BEGIN (processor, I/O and memory priority). Call before
// any thread starts: threads take the priority of the thread that starts them.
Status enter_background_priority();

}  // namespace vantir::platform
