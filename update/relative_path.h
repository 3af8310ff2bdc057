// How a manifest path is read: its components, and the key under which two paths name the same
// file. Shared by verification and download so both read a path the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantir {

// Splits a manifest path into its ordinary components ("/" and "\" separate, empty and inner
// "." components dropped). False when the path is unsafe; `components` is then unspecified.
bool split_relative_path(std::string_view path, std::vector<std::string_view>& components);

// The components joined with "/" and ASCII letters lowered: Windows treats names that differ
// only in case as the same file, so two paths with equal keys may collide on disk.
std::string path_key(const std::vector<std::string_view>& components);

}  // namespace vantir
