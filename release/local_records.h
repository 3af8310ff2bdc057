// The launcher's records in its data folder: the install folder, the verified cache, the
// accepted release sequence, the kept release and the player's settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vantir {

struct InstallConfig {
  std::filesystem::path game_dir;
};

struct VerifiedEntry {
  uint64_t size = 0;
  uint64_t modified = 0;
  std::string sha256;
  bool operator==(const VerifiedEntry&) const = default;
};

// Keyed by the manifest's "path" text exactly.
struct VerifiedCache {
  std::unordered_map<std::string, VerifiedEntry> files;
};

// The readers behind the loaders, also used by the fuzzers. Errors as in parse_manifest.
Result<InstallConfig> parse_install_config(std::string_view text);
Result<VerifiedCache> parse_verified_cache(std::string_view text);

// The recorded game folder, or nothing when the record is missing or unreadable.
std::optional<std::filesystem::path> load_install_config(const std::filesystem::path& data_dir);
// Creates the data folder and writes install.json; the error is the system's error text.
Status save_install_config(const std::filesystem::path& data_dir,
                           const std::filesystem::path& game_dir);

// The cache, or an empty one when the record is missing or unreadable.
VerifiedCache load_verified_cache(const std::filesystem::path& data_dir);
// Writes verified.json; failures are ignored (they only cost hashing on the next run).
void save_verified_cache(const std::filesystem::path& data_dir, const VerifiedCache& cache);

// The highest release sequence this data folder has accepted (release.json), or nothing when
// the record is missing or damaged.
std::optional<uint64_t> load_release_sequence(const std::filesystem::path& data_dir);
// Creates the data folder and replaces release.json; the error is the system's error text.
Status save_release_sequence(const std::filesystem::path& data_dir, uint64_t sequence);

// The release the last successful run verified, kept so that the game stays playable while the
// update server is out of reach: the manifest's exact bytes and, from a build with release
// keys, the statement that signed them (empty otherwise), so it can be checked again.
struct KeptRelease {
  std::string manifest;
  std::string statement;
  bool operator==(const KeptRelease&) const = default;
};

// The kept release, or nothing when there is none or its manifest cannot be read.
std::optional<KeptRelease> load_kept_release(const std::filesystem::path& data_dir);
// Creates the data folder and replaces the kept release; the error is the system's error text.
Status save_kept_release(const std::filesystem::path& data_dir, const KeptRelease& release);

// Every game file a run has begun to place for a release that no run has kept yet, as the
// manifests name them (pending_files.json): the release being installed is the game's before
// its first run ends, for an uninstall and for the removal of files a later release drops.
// Nothing when the record is missing or damaged.
std::vector<std::string> load_pending_files(const std::filesystem::path& data_dir);
// Replaces the record; an empty list removes it. The error is the system's error text.
Status save_pending_files(const std::filesystem::path& data_dir,
                          const std::vector<std::string>& paths);

// The player's settings (settings.json): the download speed limit, in bytes a second (none
// or 0 means no limit), and whether the system starts the background update (on unless the
// player turned it off).
struct LauncherSettings {
  std::optional<uint64_t> max_download_rate;
  bool update_in_background = true;
  // The player's choice of language ("de", "pt_BR"); none follows the system's. Letters,
  // "_" and "-" only: anything else in the file counts as no choice.
  std::optional<std::string> language;
  bool operator==(const LauncherSettings&) const = default;
};

Result<LauncherSettings> parse_launcher_settings(std::string_view text);
// The settings, or the defaults when the record is missing or damaged.
LauncherSettings load_launcher_settings(const std::filesystem::path& data_dir);
// Creates the data folder and replaces settings.json; the error is the system's error text.
Status save_launcher_settings(const std::filesystem::path& data_dir,
                              const LauncherSettings& settings);

// Removes every record above from the data folder (a missing one is fine). The error names the
// first record that could not be removed: "cannot remove {path}: {error}".
Status remove_local_records(const std::filesystem::path& data_dir);

// Last modification in whole seconds since 1970 (rounded down); 0 when unreadable or earlier.
uint64_t modified_seconds(const std::filesystem::path& file);

}  // namespace vantir
