// What kind of launcher build this is, as the build chose it.
#pragma once

namespace vantir {

// False in a build made for a package manager (the VANTIR_SELF_UPDATE option off): the package
// manager replaces that launcher, which never replaces itself.
bool self_update_built_in();

}  // namespace vantir
