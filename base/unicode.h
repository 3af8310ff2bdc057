// UTF-8 helpers used across the launcher: validity, lossy decoding and Unicode trimming.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantir {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes `bytes` as UTF-8, replacing every maximal ill-formed subsequence with U+FFFD, the
// substitution the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. Ill-formed
// bytes are never white space and stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view text);

// The UTF-8 text of a path (lossy where the system's form is not valid Unicode), and back.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(std::string_view text);

}  // namespace vantir
