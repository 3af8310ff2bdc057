// Shortcut creation: the launcher copy in the game folder, then one shortcut per chosen kind
// (a shell link made through IShellLinkW on Windows, a desktop entry on Linux).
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
#include "release/manifest.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#else
#include <fstream>

#include "assets/assets.h"
#include "platform/user_dirs.h"
#endif

namespace vantir {
namespace {

#ifdef _WIN32
constexpr const char* kInstalledLauncherName = "VantirLauncher.exe";
constexpr const char* kShortcutName = "Vantir Online.lnk";
#else
constexpr const char* kInstalledLauncherName = "VantirLauncher";
constexpr const char* kShortcutName = "Vantir Online.desktop";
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

void report_failure(const ShortcutKind& kind, const std::string& detail, const RunLog* log) {
  // One write per line, so lines of concurrent writers never interleave.
  const std::string line = "shortcut (" + std::string(kind.special) + ") failed: " + detail;
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (log) log->write(line);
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

// COM for the calling thread, for as long as this object lives.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread that already has COM in the other model can still use it.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

template <class T>
struct ComRelease {
  void operator()(T* object) const {
    if (object != nullptr) object->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

std::string hresult_text(HRESULT result) {
  return platform::os_error_text(static_cast<int>(result));
}

// The override folder when set and not empty, else the user's own desktop or Start Menu
// programs folder (created when missing, with `create`).
Result<std::filesystem::path> shortcut_folder(const ShortcutKind& kind, bool create = true) {
  if (auto folder = platform::env_path(kind.override); folder && !folder->empty()) return *folder;
  const KNOWNFOLDERID& id =
      std::string_view(kind.special) == "Desktop" ? FOLDERID_Desktop : FOLDERID_Programs;
  PWSTR found = nullptr;
  const HRESULT result =
      ::SHGetKnownFolderPath(id, create ? KF_FLAG_CREATE : KF_FLAG_DEFAULT, nullptr, &found);
  std::filesystem::path folder;
  if (SUCCEEDED(result)) folder = found;
  ::CoTaskMemFree(found);
  if (FAILED(result)) {
    return fail("cannot find the " + std::string(kind.special) + " folder: " +
                hresult_text(result));
  }
  return folder;
}

// Makes "Vantir Online.lnk" through the shell's own link object: the target, its folder as the
// working folder, its first icon and the description, saved over an existing link. Every path
// stays UTF-16 from end to end, so names outside the system's code page keep their letters.
Status make_shortcut(const ShortcutKind& kind, const std::filesystem::path& target,
                     const std::optional<std::filesystem::path>&) {
  auto folder = shortcut_folder(kind);
  if (!folder) return folder.failure();
  const std::filesystem::path link_path = *folder / kShortcutName;
  const std::string link_text = path_to_utf8(link_path);

  const ComScope com;
  if (!com.usable()) return fail("cannot start COM: " + hresult_text(com.result()));
  IShellLinkW* raw_link = nullptr;
  HRESULT result = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IShellLinkW, reinterpret_cast<void**>(&raw_link));
  ComPtr<IShellLinkW> link(raw_link);
  if (FAILED(result)) return fail("cannot create a shortcut: " + hresult_text(result));

  const std::wstring target_text = target.wstring();
  const std::wstring working = target.parent_path().wstring();
  if (FAILED(result = link->SetPath(target_text.c_str())) ||
      FAILED(result = link->SetWorkingDirectory(working.c_str())) ||
      FAILED(result = link->SetIconLocation(target_text.c_str(), 0)) ||
      FAILED(result = link->SetDescription(L"Vantir Online"))) {
    return fail("cannot set up the shortcut " + link_text + ": " + hresult_text(result));
  }
  IPersistFile* raw_file = nullptr;
  result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file));
  ComPtr<IPersistFile> file(raw_file);
  if (FAILED(result)) return fail("cannot save " + link_text + ": " + hresult_text(result));
  if (FAILED(result = file->Save(link_path.c_str(), TRUE))) {
    return fail("cannot save " + link_text + ": " + hresult_text(result));
  }
  // Believed only once it is there: a save that reports success without a file is a failure.
  std::error_code error;
  if (!std::filesystem::is_regular_file(link_path, error)) {
    return fail("cannot save " + link_text + ": the shortcut is missing after saving");
  }
  return {};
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
// when missing with `create` (a fresh account has no applications folder yet).
Result<std::filesystem::path> shortcut_folder(const ShortcutKind& kind, bool create = true) {
  if (auto folder = platform::env_path(kind.override); folder && !folder->empty()) return *folder;
  auto folder = std::string_view(kind.special) == "Desktop" ? default_desktop_folder()
                                                            : default_applications_folder();
  if (!folder || !create) return folder;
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
  const bool menu = std::string_view(kind.special) == "Programs";
  // The applications menu offers the uninstall beside the entry, where players look for it.
  // The option is a plain word: escaped or not, it reads the same.
  if (menu) {
    entry += "Actions=Uninstall;\n\n[Desktop Action Uninstall]\nName=Uninstall\n";
    entry += "Exec=" + desktop_entry_exec(target_text) + " --uninstall\n";
  }

  const auto file = *folder / kShortcutName;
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

std::filesystem::path installed_launcher(const std::filesystem::path& game_dir) {
  return game_dir / kInstalledLauncherName;
}

Status remove_shortcuts() {
  for (const auto& kind : kKinds) {
    auto folder = shortcut_folder(kind, /*create=*/false);
    // No folder to find means no shortcut in it either.
    if (!folder) continue;
    const auto file = *folder / kShortcutName;
    // remove never follows a link: one standing at the name goes itself.
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) {
      return fail("cannot remove " + path_to_utf8(file) + ": " + platform::error_code_text(error));
    }
  }
  return {};
}

void install_shortcuts(const InstallChoice& choice, const RunLog* log) {
  const auto installed = installed_launcher(choice.game_dir);
  const auto target = shortcut_target(installed);
  const auto icon = write_icon(installed);
  for (const auto& kind : kKinds) {
    if (!(choice.*kind.flag)) continue;
    if (auto made = make_shortcut(kind, target, icon); !made) {
      report_failure(kind, made.error(), log);
    }
  }
}

}  // namespace vantir
