// Compiled with VANTIR_SELF_UPDATE set to 1 or 0 by the build. A program that compiles its own
// copy with the other value before linking the core library is that kind of build instead.
#include "release/build_kind.h"

#ifndef VANTIR_SELF_UPDATE
#error "VANTIR_SELF_UPDATE must be defined to 1 or 0"
#endif

namespace vantir {

bool self_update_built_in() {
  return VANTIR_SELF_UPDATE != 0;
}

}  // namespace vantir
