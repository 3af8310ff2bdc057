// The uninstall: the game's files by the names the launcher recorded, the launcher's copy and
// shortcuts, the Apps and features entry and the records; the player's own files stay.
#include "worker/uninstall.h"

#include "fetch/staging.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "fetch/staging.h"
#include "model/language.h"
#include "model/run_log.h"
#include "platform/error_text.h"
#include "platform/remove_entry.h"
#include "platform/uninstall_entry.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/relative_path.h"
#include "worker/background_registration.h"
#include "worker/data_folder_lock.h"
#include "worker/shortcuts.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<fs::path>;

// Every game file the launcher knows of: the kept release's build, the files of a release a
// run began to place (the first install's before it ends), and whatever the verified cache
// recorded, which also holds files of earlier releases that later ones dropped.
std::set<std::string> recorded_game_files(const fs::path& data_dir) {
  std::set<std::string> names;
  for (std::string& path : kept_release_files(data_dir)) names.insert(std::move(path));
  for (std::string& path : load_pending_files(data_dir)) names.insert(std::move(path));
  for (const auto& [path, entry] : load_verified_cache(data_dir).files) names.insert(path);
  return names;
}

// A manifest path as components under the game folder; nothing for an unsafe one, which names
// no file the launcher could have written.
std::optional<Components> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!split_relative_path(path, parts) || parts.empty()) return std::nullopt;
  Components components;
  for (const std::string_view part : parts) components.push_back(utf8_to_path(part));
  return components;
}

fs::path joined(const fs::path& root, const Components& components) {
  fs::path path = root;
  for (const fs::path& component : components) path /= component;
  return path;
}

fs::path with_extension(fs::path name, const char* extension) {
  name.replace_extension(extension);
  return name;
}

// The names a download of the file `components` may have left its part file under: the
// download takes the first of these that no other file of its release has.
std::vector<Components> part_files_of(const Components& components) {
  const fs::path& name = components.back();
  std::vector<Components> parts;
  for (const fs::path& part :
       {with_extension(name, "part"), fs::path(name.native() + fs::path(".part").native()),
        fs::path(name.native() + fs::path(".1.part").native()),
        fs::path(name.native() + fs::path(".2.part").native())}) {
    parts.push_back(components);
    parts.back().back() = part;
    // And the record of what the part file held.
    parts.push_back(components);
    parts.back().back() = fs::path(part.native() + fs::path(".sha256").native());
  }
  return parts;
}

class Remover {
 public:
  explicit Remover(fs::path game_dir) : game_dir_(std::move(game_dir)) {}

  // Removes one file (or a link standing in its place); its folders become candidates for
  // removal once empty. False when it could not be removed.
  bool remove_file(const Components& components) {
    auto removed = platform::remove_beneath(game_dir_, components, /*folder=*/false);
    if (!removed) {
      note_error(components, removed.error());
      return false;
    }
    if (*removed == platform::Removal::kept) return true;
    if (*removed == platform::Removal::removed) ++removed_files_;
    for (size_t depth = 1; depth < components.size(); ++depth) {
      folders_.insert(Components(components.begin(), components.begin() + depth));
    }
    return true;
  }

  // The deepest folders first, so that a folder emptied by its sub-folder's removal goes too;
  // with `game_folder`, the game folder itself as well once nothing is left in it.
  void remove_empty_folders(bool game_folder = true) {
    std::vector<Components> folders(folders_.begin(), folders_.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const Components& folder : folders) {
      auto removed = platform::remove_beneath(game_dir_, folder, /*folder=*/true);
      if (!removed) note_error(folder, removed.error());
    }
    if (!game_folder) return;
    // The game folder itself, when nothing is left in it; a link there is the player's.
    std::error_code error;
    if (!platform::is_link(game_dir_) && fs::is_empty(game_dir_, error) && !error) {
      fs::remove(game_dir_, error);
      if (error) note_error({}, platform::error_code_text(error));
    }
  }

  size_t removed_files() const { return removed_files_; }
  const std::optional<std::string>& error() const { return error_; }
  void clear_error() { error_.reset(); }

 private:
  void note_error(const Components& components, const std::string& text) {
    if (error_) return;
    error_ = "cannot remove " + path_to_utf8(joined(game_dir_, components)) + ": " + text;
  }

  fs::path game_dir_;
  std::set<Components> folders_;
  size_t removed_files_ = 0;
  std::optional<std::string> error_;
};

// What is left in the game folder, links listed as themselves and never entered.
void list_files(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const fs::path name = relative / path.filename();
    std::error_code ignored;
    if (!platform::is_link(path) && fs::is_directory(path, ignored)) {
      list_files(path, name, out);
    } else {
      out.push_back(name);
    }
  }
}

Result<UninstallReport> remove_game(const fs::path& data_dir, const fs::path& game_dir) {
  Remover remover(game_dir);
  for (const std::string& name : recorded_game_files(data_dir)) {
    const std::optional<Components> components = components_of(name);
    if (!components) continue;
    remover.remove_file(*components);
    // What an interrupted download left beside it.
    for (const Components& part : part_files_of(*components)) remover.remove_file(part);
  }
  // The launcher's copy with its icon (Linux), its copying leftover and a self-update's
  // new and set-aside files.
  const fs::path launcher = installed_launcher(game_dir).filename();
  remover.remove_file({launcher});
  for (const char* extension : {"png", "part", "new", "old"}) {
    remover.remove_file({with_extension(launcher, extension)});
  }
  // A pre-load's files are the launcher's; a link in its place goes, never what it points to.
  {
    std::error_code error;
    const fs::path staging = staging_folder(game_dir);
    fs::remove_all(staging, error);
    if (error) {
      return fail("cannot remove " + path_to_utf8(staging) + ": " +
                  platform::error_code_text(error));
    }
  }
  remover.remove_empty_folders();
  if (remover.error()) return fail(*remover.error());

  if (auto removed = remove_shortcuts(); !removed) return removed.failure();
  if (auto removed = platform::remove_uninstall_entry(); !removed) {
    return fail("cannot remove the Apps and features entry: " + removed.error());
  }
  if (auto removed = unregister_background_run(); !removed) {
    return fail("cannot remove the background update: " + removed.error());
  }
  if (auto removed = remove_local_records(data_dir); !removed) return removed.failure();
  std::error_code ignored;
  // Read when the game starts; the launcher's too.
  fs::remove(data_dir / "launch.cfg", ignored);
  // The run lock and a window's stop request: a lock still held goes when its holder closes it.
  fs::remove(data_dir / kRunLockFile, ignored);
  fs::remove(data_dir / kStopRequestFile, ignored);
  remove_logs(data_dir);
  // The data folder itself once nothing is left in it (a legacy game folder with the player's
  // files in it keeps it).
  if (!platform::is_link(data_dir)) fs::remove(data_dir, ignored);

  UninstallReport report;
  report.removed_files = remover.removed_files();
  std::error_code error;
  if (fs::is_directory(game_dir, error)) list_files(game_dir, {}, report.kept);
  std::sort(report.kept.begin(), report.kept.end());
  return report;
}

}  // namespace

std::vector<std::string> kept_release_files(const fs::path& data_dir) {
  std::vector<std::string> names;
  if (auto kept = load_kept_release(data_dir)) {
    if (auto manifest = parse_manifest(kept->manifest)) {
      if (auto build = select_platform_build(*manifest)) {
        for (const FileEntry& entry : build->files) names.push_back(entry.path);
      }
    }
  }
  return names;
}

DroppedFiles remove_dropped_files(const fs::path& game_dir,
                                  const std::vector<std::string>& previous,
                                  std::span<const FileEntry> current) {
  // Compared as Windows compares names: a path that differs from a current one only in case
  // may be that very file.
  std::set<std::string> kept_keys;
  std::vector<std::string_view> parts;
  for (const FileEntry& entry : current) {
    if (split_relative_path(entry.path, parts)) kept_keys.insert(path_key(parts));
  }
  const auto key_of = [](const Components& components) {
    std::vector<std::string> texts;
    for (const fs::path& component : components) texts.push_back(path_to_utf8(component));
    return path_key(std::vector<std::string_view>(texts.begin(), texts.end()));
  };

  DroppedFiles dropped;
  std::set<std::string> seen;
  Remover remover(game_dir);
  for (const std::string& name : previous) {
    if (!split_relative_path(name, parts)) continue;
    const std::string key = path_key(parts);
    if (kept_keys.contains(key) || !seen.insert(key).second) continue;
    const std::optional<Components> components = components_of(name);
    if (!components) continue;
    const size_t before = remover.removed_files();
    bool removed = remover.remove_file(*components);
    const bool was_there = remover.removed_files() > before;
    for (const Components& part : part_files_of(*components)) {
      // A part file's name may be a file of the current release.
      if (!kept_keys.contains(key_of(part))) removed = remover.remove_file(part) && removed;
    }
    if (!removed) {
      dropped.left.push_back(name);
      dropped.errors.push_back(*remover.error());
      remover.clear_error();
    } else if (was_there) {
      dropped.removed.push_back(name);
    }
  }
  remover.remove_empty_folders(/*game_folder=*/false);
  if (remover.error()) dropped.errors.push_back(*remover.error());
  return dropped;
}

LauncherState installed_state(const fs::path& data_dir) {
  LauncherState state;
  state.phase = Phase::Ready;
  set_status(state, msg("Vantir Online is not completely installed."));
  if (auto kept = load_kept_release(data_dir)) {
    if (auto manifest = parse_manifest(kept->manifest)) {
      state.game_version = manifest->version;
      state.patch_notes = manifest->news;
      state.news_by_language = manifest->news_by_language;
      set_status(state,
                 msg("Vantir Online {version} is installed.").text("version", manifest->version));
    }
  }
  return state;
}

std::optional<fs::path> installed_game_folder(const fs::path& data_dir) {
  return load_install_config(data_dir);
}

Result<UninstallReport> uninstall_game(const fs::path& data_dir) {
  const std::optional<fs::path> game_dir = installed_game_folder(data_dir);
  if (!game_dir) return fail(msg("Vantir Online is not installed."));
  auto removed = remove_game(data_dir, *game_dir);
  // On success the log went with the rest; a failure stays for whoever looks into it.
  if (!removed) RunLog(data_dir).write("uninstall failed: " + removed.error());
  return removed;
}

}  // namespace vantir
