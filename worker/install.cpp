// Install location hand-off: the chosen folder, its record, and the legacy "game" folder.
#include "worker/install.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "base/unicode.h"
#include "model/language.h"
#include "model/run_log.h"
#include "model/size_text.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/uninstall_entry.h"
#include "release/local_records.h"
#include "worker/shortcuts.h"

namespace vantir {
namespace {

constexpr const char* kLegacyGameFolder = "game";

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

void ask_for_install_location(const PlatformBuild& build, SharedState& state) {
  const uint64_t required = install_size(build);
  Message status = msg("Vantir Online needs {size} of free space.").size("size", required);
  state.write([&](LauncherState& s) {
    s.phase = Phase::ChooseInstallLocation;
    s.required_bytes = required;
    set_status(s, std::move(status));
  });
}

// Like a shortcut, the entry is a convenience: a failure is only written to standard error.
void register_installed_game(const std::filesystem::path& game_dir,
                             const InstalledRelease& release, const RunLog& log) {
  const auto launcher = installed_launcher(game_dir);
  platform::UninstallEntry entry;
  entry.display_name = "Vantir Online";
  entry.publisher = "Vantir Online";
  entry.display_version = release.version;
  entry.display_icon = launcher;
  entry.install_location = game_dir;
  entry.uninstall_string = '"' + path_to_utf8(launcher);
  entry.uninstall_string += "\" --uninstall";
  entry.estimated_size_kb = release.size / 1024 + (release.size % 1024 != 0 ? 1 : 0);
  if (auto registered = platform::register_uninstall_entry(entry); !registered) {
    const std::string line = "apps and features entry failed: " + registered.error();
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    log.write(line);
  }
}

}  // namespace

Status apply_install_choice(const InstallChoice& choice, const std::filesystem::path& data_dir,
                            bool allow_shortcuts, const InstalledRelease& release) {
  std::error_code error;
  std::filesystem::create_directories(choice.game_dir, error);
  if (error) {
    return fail(msg("cannot create {path}: {error}")
                    .text("path", path_to_utf8(choice.game_dir))
                    .text("error", platform::error_code_text(error)));
  }
  if (auto saved = save_install_config(data_dir, choice.game_dir); !saved) {
    return fail(msg("cannot save the install location: {error}").text("error", saved.error()));
  }
  if (allow_shortcuts && (choice.desktop_shortcut || choice.start_menu_shortcut)) {
    const RunLog log(data_dir);
    install_shortcuts(choice, &log);
    // The entry's uninstall command is the copy: without one there is nothing to list.
    if (const auto info = platform::file_info(installed_launcher(choice.game_dir));
        info && info->regular) {
      register_installed_game(choice.game_dir, release, log);
    }
  }
  return {};
}

std::optional<std::filesystem::path> settle_game_folder(const std::filesystem::path& data_dir,
                                                        const PlatformBuild& build,
                                                        SharedState& state) {
  if (auto recorded = load_install_config(data_dir)) {
    if (is_folder(*recorded)) return recorded;
    // The recorded folder went away: ask again rather than quietly switch to another folder.
    ask_for_install_location(build, state);
    return std::nullopt;
  }
  const auto legacy = data_dir / kLegacyGameFolder;
  if (is_folder(legacy)) {
    // Not being able to record it only means the folder is adopted again next time.
    (void)save_install_config(data_dir, legacy);
    return legacy;
  }
  ask_for_install_location(build, state);
  return std::nullopt;
}

}  // namespace vantir
