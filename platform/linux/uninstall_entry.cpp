// Linux keeps no list of installed programs: the applications-menu entry carries the uninstall
// action instead (worker/shortcuts.cpp).
#include "platform/uninstall_entry.h"

namespace vantir::platform {

Status register_uninstall_entry(const UninstallEntry&) {
  return {};
}

Status remove_uninstall_entry() {
  return {};
}

}  // namespace vantir::platform
