// Shortcut creation: the launcher copy in the game folder, then one shortcut per chosen kind
// (a WScript.Shell link made by PowerShell on Windows, a desktop entry on Linux).
#include "worker/shortcuts.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unicode.h"
#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "update/manifest.h"

#ifdef _WIN32
#include "platform/spawn.h"
#else
#include <fstream>

#include "assets/assets.h"
#include "platform/user_dirs.h"
#endif

namespace vantir {
namespace {

#ifdef _WIN32
constexpr const char* kInstalledLauncherName = "VantirLauncher.exe";
#else
constexpr const char* kInstalledLauncherName = "VantirLauncher";
#endif

struct ShortcutKind {
  const char* special;   // the special folder name, also the label of failure lines
  const char* override;  // the variable that names the folder instead
  bool InstallChoice::*flag;
};

constexpr ShortcutKind kKinds[] = {
    {"Desktop", "VANTIR_DESKTOP_DIR", &InstallChoice::desktop_shortcut},
    {"Programs", "VANTIR_START_MENU_DIR", &InstallChoice::start_menu_shortcut},
};

void report_failure(const ShortcutKind& kind, const std::string& detail) {
  // One write per line, so lines of concurrent writers never interleave.
  const std::string line = "shortcut (" + std::string(kind.special) + ") failed: " + detail + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Copies the running program to `installed` through a new file beside it: the game folder is
// the player's, so whatever stands at either name (a link, a FIFO) is replaced, never followed.
Status copy_program(const std::filesystem::path& running, const std::filesystem::path& installed) {
  auto opened = platform::File::open_read(running);
  if (!opened) return opened.failure();
  platform::File in = std::move(opened.value());
  auto temp = installed;
  temp.replace_extension("part");
  auto created = platform::File::create_new(temp, /*executable=*/true);
  if (!created) return created.failure();
  platform::File out = std::move(created.value());
  Status copied;
  std::vector<char> buffer(kReadBufferSize);
  while (copied) {
    auto got = in.read(buffer);
    if (!got) {
      copied = got.failure();
    } else if (*got == 0) {
      copied = out.close();
      break;
    } else {
      copied = out.write_all(std::span<const char>(buffer.data(), *got));
    }
  }
  if (copied) copied = platform::rename_replace(temp, installed);
  if (!copied) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return copied;
}

// The installed copy when it is (or can be made) in place, else the running launcher.
std::filesystem::path shortcut_target(const std::filesystem::path& installed) {
  auto running = platform::running_executable();
  if (!running || *running == installed) return installed;
  if (!copy_program(*running, installed)) return *running;
  return installed;
}

#ifdef _WIN32

constexpr std::string_view kShortcutScript =
    R"($ErrorActionPreference = 'Stop'; [Console]::OutputEncoding = [Text.Encoding]::UTF8; $d = if ($env:VL_DIR) { $env:VL_DIR } else { [Environment]::GetFolderPath($env:VL_SPECIAL) }; $p = Join-Path $d 'Vantir Online.lnk'; $s = (New-Object -ComObject WScript.Shell).CreateShortcut($p); $s.TargetPath = $env:VL_TARGET; $s.WorkingDirectory = Split-Path $env:VL_TARGET; $s.IconLocation = $env:VL_TARGET + ',0'; $s.Description = 'Vantir Online'; $s.Save(); Write-Output $p)";
static_assert(kShortcutScript.size() == 462);

// Runs the script for one kind; the error is the detail of the failure line.
Status make_shortcut(const ShortcutKind& kind, const std::filesystem::path& target,
                     const std::optional<std::filesystem::path>&) {
  const auto folder = platform::env_path(kind.override);
  platform::SpawnOptions options;
  options.program = "powershell";
  options.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kShortcutScript)};
  // Every input goes through the environment, so no path can change what the script does.
  options.extra_env = {{"VL_DIR", folder ? path_to_utf8(*folder) : std::string()},
                       {"VL_SPECIAL", kind.special},
                       {"VL_TARGET", path_to_utf8(target)}};
  options.hide_window = true;
  auto ran = platform::run_and_capture(options);
  if (!ran) return ran.failure();
  const std::string printed(trim_unicode_whitespace(utf8_lossy(ran->standard_output)));
  std::error_code error;
  if (ran->exit_code == 0 && !printed.empty() &&
      std::filesystem::is_regular_file(utf8_to_path(printed), error)) {
    return {};
  }
  return fail(std::string(trim_unicode_whitespace(utf8_lossy(ran->standard_error))));
}

// Windows links take the first icon of the target program itself.
std::optional<std::filesystem::path> write_icon(const std::filesystem::path&) {
  return std::nullopt;
}

#else

std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
  auto value = platform::env_path(name);
  if (value && value->is_absolute()) return value;
  return std::nullopt;
}

// The desktop folder as the XDG user-dirs file names it, else ~/Desktop.
Result<std::filesystem::path> default_desktop_folder() {
  const auto home = platform::home_dir();
  if (!home) return fail("no home folder");
  const auto config = absolute_env_folder("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // The file's own escapes: only \" and \\ occur in practice.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    if (unescaped == "$HOME") return *home;
    if (unescaped.rfind("$HOME/", 0) == 0) return *home / unescaped.substr(6);
    if (!unescaped.empty() && unescaped.front() == '/') return std::filesystem::path(unescaped);
  }
  return *home / "Desktop";
}

Result<std::filesystem::path> default_applications_folder() {
  if (auto data = absolute_env_folder("XDG_DATA_HOME")) return *data / "applications";
  const auto home = platform::home_dir();
  if (!home) return fail("no home folder");
  return *home / ".local" / "share" / "applications";
}

// The override folder when set and not empty (it must exist), else the default one, created
// when missing (a fresh account has no applications folder yet).
Result<std::filesystem::path> shortcut_folder(const ShortcutKind& kind) {
  if (auto folder = platform::env_path(kind.override); folder && !folder->empty()) return *folder;
  auto folder = std::string_view(kind.special) == "Desktop" ? default_desktop_folder()
                                                            : default_applications_folder();
  if (!folder) return folder;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) {
    return fail("cannot create " + path_to_utf8(*folder) + ": " + platform::error_code_text(error));
  }
  return folder;
}

// Writes a new file at `file`, replacing whatever stands there without following it.
Status write_new_file(const std::filesystem::path& file, std::span<const char> bytes,
                      bool executable) {
  auto created = platform::File::create_new(file, executable);
  Status written = created ? created->write_all(bytes) : Status(created.failure());
  if (written) written = created->close();
  if (!written) return fail("cannot write " + path_to_utf8(file) + ": " + written.error());
  return {};
}

// The icon goes beside the launcher copy, where the entries can name it.
std::optional<std::filesystem::path> write_icon(const std::filesystem::path& installed) {
  const auto png = assets::icon_png();
  auto path = installed;
  path.replace_extension("png");
  if (!write_new_file(path, {reinterpret_cast<const char*>(png.data()), png.size()}, false)) {
    return std::nullopt;
  }
  return path;
}

Status make_shortcut(const ShortcutKind& kind, const std::filesystem::path& target,
                     const std::optional<std::filesystem::path>& icon) {
  const std::string target_text = path_to_utf8(target);
  if (!is_valid_utf8(target.native())) {
    return fail("the launcher path " + target_text + " is not valid UTF-8");
  }
  auto folder = shortcut_folder(kind);
  if (!folder) return folder.failure();

  std::string entry = "[Desktop Entry]\nType=Application\nName=Vantir Online\n";
  entry += "Comment=Vantir Online\n";
  entry += "Exec=" + desktop_entry_exec(target_text) + "\n";
  entry += "Path=" + desktop_entry_string(path_to_utf8(target.parent_path())) + "\n";
  if (icon && is_valid_utf8(icon->native())) {
    entry += "Icon=" + desktop_entry_string(icon->native()) + "\n";
  }
  entry += "Terminal=false\nCategories=Game;\n";

  const auto file = *folder / "Vantir Online.desktop";
  // File managers only start entries on the desktop that are marked executable.
  return write_new_file(file, entry, /*executable=*/true);
}

#endif

}  // namespace

std::string desktop_entry_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // Readers drop white space at the start of a value.
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry_exec(std::string_view program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
    // A lone "%" would be read as a field code.
    if (c == '%') quoted.push_back('%');
  }
  quoted.push_back('"');
  return desktop_entry_string(quoted);
}

void install_shortcuts(const InstallChoice& choice) {
  const auto installed = choice.game_dir / kInstalledLauncherName;
  const auto target = shortcut_target(installed);
  const auto icon = write_icon(installed);
  for (const auto& kind : kKinds) {
    if (!(choice.*kind.flag)) continue;
    if (auto made = make_shortcut(kind, target, icon); !made) report_failure(kind, made.error());
  }
}

}  // namespace vantir
