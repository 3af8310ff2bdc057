// The update manifest's records, their reader, and the rules the worker applies to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vantir {

inline constexpr std::string_view kLauncherVersion = "0.1.7";
#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows";
#else
inline constexpr std::string_view kPlatformName = "linux";
#endif
// The one buffer size for hashing and downloading.
inline constexpr size_t kReadBufferSize = 65536;

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  bool exec = false;
  bool operator==(const FileEntry&) const = default;
};

struct LauncherBuild {
  std::string version;
  std::string url;
  std::string sha256;
  bool operator==(const LauncherBuild&) const = default;
};

// An immutable object of the site, named by the SHA-256 of its bytes.
struct ObjectRef {
  std::string sha256;
  uint64_t size = 0;
  bool operator==(const ObjectRef&) const = default;
};

// The next release, published ahead of its day: a launcher may fetch its files into the
// staging folder so that the day it becomes current costs a manifest.
struct Preload {
  std::string version;
  // The next release's index: every file it has, by digest, with its objects.
  ObjectRef index;
  // When the studio means it to go live ("2027-01-10T18:00:00Z"), as published; shown nowhere.
  std::string live_at;
  bool operator==(const Preload&) const = default;
};

struct PlatformBuild {
  std::string launch;
  std::vector<FileEntry> files;
  std::optional<LauncherBuild> launcher;
  // The release index (update/release_index.h): smaller objects that can stand in for the
  // files. Optional; launchers that do not know it ignore it.
  std::optional<ObjectRef> index;
  // The next release, when one is pre-loaded (optional; launchers that do not know it ignore it).
  std::optional<Preload> preload;
  bool operator==(const PlatformBuild&) const = default;
};

struct Manifest {
  std::string version;
  std::vector<std::string> news;
  // The news in other languages, by language tag ("de", "pt_BR"), each line for line as the
  // studio wrote it (optional; launchers that do not know it show `news`).
  std::map<std::string, std::vector<std::string>> news_by_language;
  std::unordered_map<std::string, PlatformBuild> platforms;
  // More base addresses holding the same files, as published (optional; launchers that do not
  // know it ignore it). download_sources() picks the ones a run may use.
  std::vector<std::string> mirrors;
  bool operator==(const Manifest&) const = default;
};

// Reads a whole manifest body. The error is "Failed to read JSON: {problem} at line {line}
// column {column}".
Result<Manifest> parse_manifest(std::string_view body);

// A copy of the build for kPlatformName, or "No game build for {platform} yet.".
Result<PlatformBuild> select_platform_build(const Manifest& manifest);

// The summed "size" of every file of the build.
uint64_t install_size(const PlatformBuild& build);

// Where a run may fetch game files from: `base` first, then the first kMaxMirrors of
// `mirrors` that are absolute http or https addresses, each once, with a "/" at the end. The
// manifest itself always comes from `base`; the rest is ignored without a word.
inline constexpr size_t kMaxMirrors = 8;
std::vector<std::string> download_sources(std::string_view base,
                                          const std::vector<std::string>& mirrors);

// True when the build offers a launcher whose version differs from kLauncherVersion.
bool launcher_update_due(const PlatformBuild& build);

}  // namespace vantir
