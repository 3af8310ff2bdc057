// The install folder check: whether the folder the player typed can take the game, and the
// path-text rules it rests on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace vantir {

// The verdict on one text of the path field, kept until the text changes.
struct FolderCheck {
  // The text exactly as it was checked, blanks included: the cache key.
  std::string source_text;
  bool free_space_known = false;
  uint64_t free_bytes = 0;
  // The first failed check; present means Install is disabled.
  std::optional<std::string> error;
  // The not-empty warning; only ever set without an error.
  std::optional<std::string> warning;
  // The same two as messages, for the window's language.
  Message error_message;
  Message warning_message;

  bool operator==(const FolderCheck&) const = default;
};

// Both rule sets are plain text functions, so the Windows rules are tested on Linux too.
enum class PathRules : uint8_t { Posix, Windows };
#ifdef _WIN32
inline constexpr PathRules kNativePathRules = PathRules::Windows;
#else
inline constexpr PathRules kNativePathRules = PathRules::Posix;
#endif

// Posix: an absolute path. Windows: a drive letter, a colon and a separator; a UNC path
// (\\server\share); or a device path (\\?\..., \\.\...). Never a text holding a NUL.
bool is_full_path(std::string_view text, PathRules rules);

// The text itself, then its parent, grandparent and so on, ending with its root when it has one.
std::vector<std::string> folder_and_parents(std::string_view text, PathRules rules);

// The first of folder_and_parents(text) that `is_directory` accepts.
std::optional<std::string> nearest_existing_folder(
    std::string_view text, PathRules rules,
    const std::function<bool(const std::string&)>& is_directory);

// The same against this system's folders; where the folder picker starts.
std::optional<std::filesystem::path> nearest_existing_folder(std::string_view text);

// "Enter a full folder path, for example ...", with an example of this platform.
Message full_path_message();

// Checks the trimmed text in order, stopping at the first error: full path, nearest existing
// folder, a write probe there, free space on its volume; then warns when the folder itself is not
// empty. Writes nothing but the probe, which it removes at once.
FolderCheck check_install_folder(const std::string& text, uint64_t required_bytes);

}  // namespace vantir
