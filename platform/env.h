// Environment variables, read the way each caller needs them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantir::platform {

// The value as an operating-system string turned path, whatever it holds; absent when unset.
std::optional<std::filesystem::path> env_path(const char* name);

// The value as UTF-8 text; absent when unset or when it is not valid Unicode.
std::optional<std::string> env_text(const char* name);

}  // namespace vantir::platform
