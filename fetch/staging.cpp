// Taking a pre-load's files from the staging folder.
#include "fetch/staging.h"

#include <system_error>
#include <unordered_map>

#include "base/unicode.h"
#include "fetch/part_files.h"
#include "platform/file.h"
#include "release/relative_path.h"
#include "release/release_index.h"

namespace vantir {

namespace fs = std::filesystem;

fs::path staging_folder(const fs::path& game_dir) {
  return game_dir / utf8_to_path(kStagingFolderName);
}

std::string staged_path(std::string_view version, std::string_view sha256) {
  std::vector<std::string_view> components;
  if (!split_relative_path(version, components) || components.size() != 1 ||
      components.front() != version || !is_sha256_text(sha256)) {
    return {};
  }
  return std::string(kStagingFolderName) + "/" + std::string(version) + "/" +
         lowercase_digest(sha256);
}

std::vector<FileEntry> place_staged_files(const fs::path& game_dir,
                                          const std::vector<FileEntry>& files,
                                          VerifiedCache& cache, TransferControl* control) {
  const fs::path staging = staging_folder(game_dir);
  std::error_code error;
  // Each release's folder with the pre-load's record of what it checked there.
  std::vector<std::pair<fs::path, VerifiedCache>> releases;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) releases.emplace_back(it->path(), load_verified_cache(it->path()));
  }
  if (releases.empty()) return files;

  std::vector<FileEntry> rest;
  std::vector<std::string_view> components;
  // Files placed from the staging folder by digest: the same bytes under another name are copied
  // from there, with no request for the release's index.
  std::unordered_map<std::string, fs::path> placed_by_digest;
  for (const FileEntry& entry : files) {
    // The pre-load's own entries, and anything the check would refuse, are not taken from here.
    if (!is_sha256_text(entry.sha256) || !split_relative_path(entry.path, components) ||
        in_staging_folder(components)) {
      rest.push_back(entry);
      continue;
    }
    const fs::path target = target_path(game_dir, entry.path);
    const std::string digest = lowercase_digest(entry.sha256);
    if (const auto twin = placed_by_digest.find(digest); twin != placed_by_digest.end()) {
      if (control && !control->may_place()) continue;
      const fs::path part = part_path_for(target);
      fs::create_directories(target.parent_path(), error);
      fs::copy_file(twin->second, part, fs::copy_options::overwrite_existing, error);
      if (!error && (!entry.exec || platform::grant_execute(part)) &&
          replace_target(part, target)) {
        const auto copied = platform::file_info(target);
        cache.files.insert_or_assign(
            entry.path, VerifiedEntry{entry.size, copied ? copied->modified : 0, entry.sha256});
        continue;
      }
      fs::remove(part, error);
      rest.push_back(entry);
      continue;
    }
    bool staged = false;
    for (const auto& [release, record] : releases) {
      const fs::path candidate = release / digest;
      const auto info = platform::file_info(candidate);
      if (!info || !info->regular) continue;
      // As verified when it was staged, the record says so as it does of installed files.
      const auto checked = record.files.find(std::string(kStagingFolderName) + "/" +
                                             path_to_utf8(release.filename()) + "/" + digest);
      const bool vouched = checked != record.files.end() && checked->second.size == info->size &&
                           checked->second.modified == info->modified &&
                           digests_match(checked->second.sha256, digest);
      if (info->size != entry.size ||
          (!vouched && !digests_match(sha256_file(candidate), entry.sha256))) {
        fs::remove(candidate, error);
        continue;
      }
      staged = true;
      // Held (the game runs): it waits staged for the next run.
      if (control && !control->may_place()) break;
      if (entry.exec) (void)platform::grant_execute(candidate);
      // Most targets replace an older file in a folder that is there: the plain rename first, and
      // the folders and the way cleared only when it fails. A rename keeps the file's time.
      if (!platform::rename_replace(candidate, target)) {
        fs::create_directories(target.parent_path(), error);
        if (!replace_target(candidate, target)) {
          staged = false;
          break;
        }
      }
      cache.files.insert_or_assign(entry.path,
                                   VerifiedEntry{entry.size, info->modified, entry.sha256});
      placed_by_digest.emplace(digest, target);
      break;
    }
    if (!staged) rest.push_back(entry);
  }
  return rest;
}

}  // namespace vantir
