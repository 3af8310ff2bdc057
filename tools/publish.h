// Publishing a release: the game folder copied into a site folder that any static web server can
// serve, with the manifest the launcher reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantir::tools {

// The level with the smallest patches at which a next release still publishes at about 20 MB/s of
// changed bytes on two cores (bench/run-publish, docs/PERFORMANCE.md); 19 makes a third smaller
// patches of bytes that compress, many times slower, for a final build where time does not
// matter.
inline constexpr int kDefaultObjectLevel = 3;

// How far a publish is, for a live line: the stage ("copying", "hashing", "compressing",
// "patching") and the files and bytes of it done so far, of its whole.
struct PublishProgress {
  std::string_view stage;
  size_t files_done = 0;
  size_t files = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes = 0;
  double seconds = 0;  // since the stage began
};

struct PublishOptions {
  std::filesystem::path game_dir;
  std::filesystem::path site;
  std::string version;
  std::string platform;  // empty: kPlatformName
  std::string launch;    // empty: the release's only program, or the launch path published before
  std::optional<std::filesystem::path> news_file;  // none: the news published before stay
  // The news in other languages, by tag: replaces that language's news. A new `news_file`
  // drops the languages not given again, which told the old news.
  std::vector<std::pair<std::string, std::filesystem::path>> news_languages;
  std::vector<std::string> exec_globs;
  std::optional<std::filesystem::path> launcher_file;
  std::string launcher_version;
  unsigned threads = 0;  // 0: one per core
  // Sign the new manifest with this secret key file (signatures/{sha256}.json beside it).
  std::optional<std::filesystem::path> sign_key;
  std::optional<unsigned> expires_in_days;  // none: the statement never expires
  // Base addresses of other servers (CDNs) holding the same files. None: the mirrors published
  // before stay; `clear_mirrors` removes them.
  std::vector<std::string> mirrors;
  bool clear_mirrors = false;
  // zstd level of the compressed objects (1 to 22); 0: no objects, only the plain files.
  int level = kDefaultObjectLevel;
  // Publish the release ahead of its day: its objects go onto the site, the current manifest
  // stays current and names it as the next release (launchers fetch it into their staging
  // folder). Publishing the same version later without it makes it current from those objects.
  bool preload = false;
  // With `preload`: when the release is meant to go live, "YYYY-MM-DDTHH:MM:SSZ".
  std::string live_at;
  // Told as each file of a stage is done, from the publishing threads but one call at a time;
  // none: nothing is told.
  std::function<void(const PublishProgress&)> progress;
};

struct PublishSummary {
  size_t files = 0;
  uint64_t bytes = 0;
  unsigned threads = 0;
  double seconds = 0;       // the whole run
  double hash_seconds = 0;  // the parallel hashing of the copies
  uint64_t hashed_bytes = 0;  // what the copies hold (files kept in place are not copied)
  size_t files_kept = 0;      // unchanged since the previous release: its copies stay
  uint64_t sequence = 0;    // the signed statement's, when signed
  size_t objects_written = 0;     // compressed objects new on the site
  size_t objects_reused = 0;      // compressed objects an earlier release had made
  uint64_t object_bytes = 0;      // what the release's compressed objects hold in all
  size_t patches_written = 0;     // patches from the release the site held before
  size_t chunks_written = 0;      // chunk objects new on the site
  double object_seconds = 0;      // making them
  // A pre-loaded release made current: its objects were on the site already.
  bool from_preload = false;
};

// Refuses a version that is not one (see is_release_version) and one that the site's release
// record already holds for the same platform.
Result<PublishSummary> publish_release(const PublishOptions& options);

// A release's version: numbers joined by dots ("1", "0.2.1"), optionally followed by "-" and a
// suffix of ASCII letters, digits, "." and "-" ("1.4.2-beta.1", "2.0-rc-2").
bool is_release_version(std::string_view version);

// "*" and "?" stay within a folder name, "**" crosses folders; a pattern without "/" is matched
// against the file name alone, in any folder.
bool glob_match(std::string_view pattern, std::string_view path);

// The digest of each file, computed on `threads` threads (0: one per core), in the given order;
// `hashed` is told the size of each file done.
Result<std::vector<std::string>> hash_files(const std::vector<std::filesystem::path>& files,
                                            unsigned threads,
                                            const std::function<void(uint64_t)>& hashed = {});

// The live line: "{stage}: {done} of {files} files, {size} of {size}, {rate}/s".
std::string progress_text(const PublishProgress& progress);

// The summary line: files, bytes, time and the hashing rate.
std::string summary_text(const PublishSummary& summary);

}  // namespace vantir::tools
