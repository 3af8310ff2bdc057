// How a manifest path is read (its components, and the key under which two paths name the same
// file) and a file's digest. Shared by verification, download and publishing.
#pragma once

#include <filesystem>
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

// Same length and equal ignoring ASCII case; an empty digest on either side never matches.
bool digests_match(std::string_view a, std::string_view b);

// Lowercase hex SHA-256 of the file, or the empty text when it cannot be opened or read.
std::string sha256_file(const std::filesystem::path& file);

// The folder of the game folder where a pre-loaded release waits (fetch/staging.h). No release
// may name anything inside it: a file there would be the pre-load's to remove.
inline constexpr std::string_view kStagingFolderName = ".vantir-staging";
// Whether split components lie in the staging folder (Windows ignores case in names).
bool in_staging_folder(const std::vector<std::string_view>& components);

// Whether a manifest path may be used under the game folder ("/" and "\" both separate).
bool is_safe_relative_path(std::string_view path);

// The game folder joined with a safe manifest path, split the way the check reads it, so that
// "data\x.pck" lands in the folder data on every platform; empty for an unsafe path.
std::filesystem::path target_path(const std::filesystem::path& game_dir, std::string_view path);

}  // namespace vantir
