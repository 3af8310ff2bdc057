// `vantirctl uninstall`: the launcher's uninstall without a window, for scripts and tests.
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "base/unicode.h"
#include "model/data_locations.h"
#include "tools/vantirctl/commands.h"
#include "worker/uninstall.h"

namespace vantir::ctl {
namespace {

namespace fs = std::filesystem;

void put_line(FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// The same folder, however it was written (a trailing separator, "." components, a link).
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

int run_uninstall_command(const std::string& install_dir) {
  const fs::path data = data_dir();
  const fs::path asked = utf8_to_path(install_dir);
  // A script names the folder it means, so a record that says otherwise is never acted on.
  const auto recorded = installed_game_folder(data);
  if (!recorded) {
    put_line(stderr, "Vantir Online is not installed: there is no install record.");
    return 1;
  }
  if (!same_folder(*recorded, asked)) {
    put_line(stderr, "Vantir Online is installed in " + path_to_utf8(*recorded) + ", not in " +
                         install_dir + "; nothing was removed.");
    return 1;
  }
  auto report = uninstall_game(data);
  if (!report) {
    put_line(stderr, report.error());
    return 1;
  }
  put_line(stdout, "Removed " + std::to_string(report->removed_files) + " files from " +
                       path_to_utf8(*recorded) + ".");
  for (const fs::path& kept : report->kept) {
    put_line(stdout, "Kept " + path_to_utf8(kept));
  }
  return 0;
}

}  // namespace

void add_uninstall_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "uninstall",
      "Remove the game, the launcher's copy, shortcuts and records the way the launcher does; "
      "files the player added stay");
  auto dir = std::make_shared<std::string>();
  command
      ->add_option("--install", *dir,
                   "The game folder, which must be the one the install record names")
      ->type_name("DIR")
      ->required();
  command->callback([dir, &exit_code] { exit_code = run_uninstall_command(*dir); });
}

}  // namespace vantir::ctl
