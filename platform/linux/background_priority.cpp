// Background priority on Linux. Both settings belong to the calling thread and pass to the
// threads and processes it starts.
#include "platform/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"

namespace vantir::platform {
namespace {

// From the kernel's ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

Status enter_background_priority() {
  if (::setpriority(PRIO_PROCESS, 0, 19) != 0) {
    return fail("cannot lower the priority: " + os_error_text(last_os_error()));
  }
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) !=
      0) {
    return fail("cannot lower the disk priority: " + os_error_text(last_os_error()));
  }
  return {};
}

}  // namespace vantir::platform
