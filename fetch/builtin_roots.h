// The built-in root certificates: the Mozilla set, embedded at build time.
#pragma once

#include <string_view>

namespace vantir {

// Every built-in root as one PEM text.
std::string_view builtin_roots_pem();

}  // namespace vantir
