// Data locations: update server base, data folder, game folder rule.
#include "model/data_locations.h"

#include <optional>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/temp_dir.h"
#include "platform/user_dirs.h"

namespace vantir {
namespace {

constexpr const char* kDataFolderName = "VantirOnline";
constexpr std::string_view kGameFolderName = "Vantir Online";

bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// The last normal component of a path as text, following the usual path reading: trailing
// separators and "." components are ignored, and a root, a drive or ".." has no name.
std::optional<std::string> last_component(const std::filesystem::path& folder) {
  std::string text = path_to_utf8(folder);
#ifdef _WIN32
  // A drive ("C:") or a UNC/device prefix is never a name of its own.
  if (text.size() >= 2 && text[1] == ':') text.erase(0, 2);
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // \\server\share, \\?\C:\..., \\.\device: the first two segments are the prefix.
    size_t pos = 2;
    for (int skip = 0; skip < 2 && pos < text.size(); ++skip) {
      while (pos < text.size() && !is_separator(text[pos])) ++pos;
      while (pos < text.size() && is_separator(text[pos])) ++pos;
    }
    text.erase(0, pos);
  }
#endif
  std::optional<std::string> last;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_separator(text[pos])) ++pos;
    const size_t start = pos;
    while (pos < text.size() && !is_separator(text[pos])) ++pos;
    if (pos == start) break;
    std::string segment = text.substr(start, pos - start);
    if (segment == ".") continue;
    last = std::move(segment);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string update_base() {
  std::string base = platform::env_text("VANTIR_LAUNCHER_BASE").value_or(kDefaultUpdateBase);
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

std::filesystem::path data_dir() {
  if (auto data = platform::env_path("VANTIR_LAUNCHER_DATA")) return *data;
#ifdef _WIN32
  if (auto local = platform::env_path("LOCALAPPDATA")) return *local / kDataFolderName;
  return platform::temp_dir() / kDataFolderName;
#else
  // A LOCALAPPDATA exported on Linux (by Wine scripts, say) is not ours to follow.
  // The XDG rule: only an absolute XDG_DATA_HOME counts.
  if (auto xdg = platform::env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
    return *xdg / kDataFolderName;
  }
  if (auto home = platform::home_dir()) return *home / ".local" / "share" / kDataFolderName;
  // The temporary folder is shared by every user: only a folder of our own will do.
  return platform::private_temp_folder(kDataFolderName);
#endif
}

std::filesystem::path game_folder_for(const std::filesystem::path& folder) {
  const auto last = last_component(folder);
  if (last && equals_ignoring_ascii_case(utf8_lossy(*last), kGameFolderName)) return folder;
  return folder / utf8_to_path(kGameFolderName);
}

std::string default_install_location() {
  return path_to_utf8(data_dir() / "game");
}

}  // namespace vantir
