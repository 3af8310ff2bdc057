// The uninstall: the game's files by the names the launcher recorded, the launcher's copy and
// shortcuts, the Apps and features entry and the records; the player's own files stay.
#include "worker/uninstall.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "model/run_log.h"
#include "platform/error_text.h"
#include "platform/remove_entry.h"
#include "platform/uninstall_entry.h"
#include "update/local_records.h"
#include "update/manifest.h"
#include "update/relative_path.h"
#include "worker/shortcuts.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<fs::path>;

// Every game file the launcher knows of: the kept release's build and whatever the verified
// cache recorded, which also holds files of earlier releases that later ones dropped.
std::set<std::string> recorded_game_files(const fs::path& data_dir) {
  std::set<std::string> names;
  if (auto kept = load_kept_release(data_dir)) {
    if (auto manifest = parse_manifest(kept->manifest)) {
      if (auto build = select_platform_build(*manifest)) {
        for (const FileEntry& entry : build->files) names.insert(entry.path);
      }
    }
  }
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

class Remover {
 public:
  explicit Remover(fs::path game_dir) : game_dir_(std::move(game_dir)) {}

  // Removes one file (or a link standing in its place); its folders become candidates for
  // removal once empty.
  void remove_file(const Components& components) {
    auto removed = platform::remove_beneath(game_dir_, components, /*folder=*/false);
    if (!removed) {
      note_error(components, removed.error());
      return;
    }
    if (*removed != platform::Removal::removed) return;
    ++removed_files_;
    for (size_t depth = 1; depth < components.size(); ++depth) {
      folders_.insert(Components(components.begin(), components.begin() + depth));
    }
  }

  // The deepest folders first, so that a folder emptied by its sub-folder's removal goes too.
  void remove_empty_folders() {
    std::vector<Components> folders(folders_.begin(), folders_.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const Components& folder : folders) {
      auto removed = platform::remove_beneath(game_dir_, folder, /*folder=*/true);
      if (!removed) note_error(folder, removed.error());
    }
    // The game folder itself, when nothing is left in it; a link there is the player's.
    std::error_code error;
    if (!platform::is_link(game_dir_) && fs::is_empty(game_dir_, error) && !error) {
      fs::remove(game_dir_, error);
      if (error) note_error({}, platform::error_code_text(error));
    }
  }

  size_t removed_files() const { return removed_files_; }
  const std::optional<std::string>& error() const { return error_; }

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
    Components part = *components;
    part.back() = with_extension(part.back(), "part");
    remover.remove_file(part);
    // And the record of what the part file held.
    part.back() += ".sha256";
    remover.remove_file(part);
  }
  // The launcher's copy with its icon (Linux), its copying leftover and a self-update's
  // new and set-aside files.
  const fs::path launcher = installed_launcher(game_dir).filename();
  remover.remove_file({launcher});
  for (const char* extension : {"png", "part", "new", "old"}) {
    remover.remove_file({with_extension(launcher, extension)});
  }
  remover.remove_empty_folders();
  if (remover.error()) return fail(*remover.error());

  if (auto removed = remove_shortcuts(); !removed) return removed.failure();
  if (auto removed = platform::remove_uninstall_entry(); !removed) {
    return fail("cannot remove the Apps and features entry: " + removed.error());
  }
  if (auto removed = remove_local_records(data_dir); !removed) return removed.failure();
  std::error_code ignored;
  // Read when the game starts; the launcher's too.
  fs::remove(data_dir / "launch.cfg", ignored);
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

std::optional<fs::path> installed_game_folder(const fs::path& data_dir) {
  return load_install_config(data_dir);
}

Result<UninstallReport> uninstall_game(const fs::path& data_dir) {
  const std::optional<fs::path> game_dir = installed_game_folder(data_dir);
  if (!game_dir) return fail("Vantir Online is not installed.");
  auto removed = remove_game(data_dir, *game_dir);
  // On success the log went with the rest; a failure stays for whoever looks into it.
  if (!removed) RunLog(data_dir).write("uninstall failed: " + removed.error());
  return removed;
}

}  // namespace vantir
