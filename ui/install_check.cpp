// The install folder check and the path-text rules of both platforms.
#include "ui/install_check.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "base/unicode.h"
#include "model/language.h"
#include "model/size_text.h"
#include "platform/disk_space.h"
#include "platform/folder_probe.h"
#include "platform/process.h"
#ifndef _WIN32
#include "platform/user_dirs.h"
#endif

namespace vantir {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::Windows && c == '\\');
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The end of the component starting at `pos`.
size_t component_end(std::string_view text, size_t pos, PathRules rules) {
  while (pos < text.size() && !is_separator(text[pos], rules)) ++pos;
  return pos;
}

// The length of the part of the text that no parent walk may cut into: "/", "D:\", "D:",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\". 0 for a relative text.
size_t root_length(std::string_view text, PathRules rules) {
  auto sep = [&](size_t i) { return i < text.size() && is_separator(text[i], rules); };
  // Takes the separators after a root's last component too.
  auto with_separators = [&](size_t end) {
    while (sep(end)) ++end;
    return end;
  };
  if (rules == PathRules::Posix) return with_separators(0);
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
    return sep(2) ? with_separators(2) : 2;
  }
  if (!(sep(0) && sep(1))) return sep(0) ? with_separators(0) : 0;
  size_t pos = 2;
  int components = 2;  // \\server\share
  if (pos + 1 < text.size() && (text[pos] == '?' || text[pos] == '.') && sep(pos + 1)) {
    // A device path: its volume ("C:", "UNC\server\share", a device name) is the root.
    pos = with_separators(pos + 1);
    const size_t end = component_end(text, pos, rules);
    const std::string_view volume = text.substr(pos, end - pos);
    const bool unc = volume.size() == 3 && (volume[0] | 0x20) == 'u' && (volume[1] | 0x20) == 'n' &&
                     (volume[2] | 0x20) == 'c';
    components = unc ? 3 : 1;
  }
  for (int i = 0; i < components && pos < text.size(); ++i) {
    pos = component_end(text, pos, rules);
    if (i + 1 < components) pos = with_separators(pos);
  }
  return with_separators(pos);
}

std::string_view trim(std::string_view text) {
  return trim_unicode_whitespace(text);
}

bool is_native_folder(const std::string& text) {
  return platform::is_existing_folder(text);
}

}  // namespace

bool is_full_path(std::string_view text, PathRules rules) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (rules == PathRules::Posix) return !text.empty() && text[0] == '/';
  auto sep = [&](size_t i) { return i < text.size() && is_separator(text[i], rules); };
  if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == ':' && sep(2)) return true;
  if (!(sep(0) && sep(1))) return false;
  if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && sep(3)) return text.size() > 4;
  // \\server\share: both named.
  const size_t server_end = component_end(text, 2, rules);
  if (server_end == 2 || !sep(server_end)) return false;
  return component_end(text, server_end + 1, rules) > server_end + 1;
}

std::vector<std::string> folder_and_parents(std::string_view text, PathRules rules) {
  std::vector<std::string> chain;
  if (text.empty()) return chain;
  chain.emplace_back(text);
  const size_t root = root_length(text, rules);
  std::string_view current = text;
  for (;;) {
    // The last component goes, then the separators before it, but never the root.
    size_t end = current.size();
    while (end > root && is_separator(current[end - 1], rules)) --end;
    if (end <= root) break;
    while (end > root && !is_separator(current[end - 1], rules)) --end;
    while (end > root && is_separator(current[end - 1], rules)) --end;
    if (end == 0) break;
    current = current.substr(0, end);
    chain.emplace_back(current);
  }
  return chain;
}

std::optional<std::string> nearest_existing_folder(
    std::string_view text, PathRules rules,
    const std::function<bool(const std::string&)>& is_directory) {
  for (auto& folder : folder_and_parents(text, rules)) {
    if (is_directory(folder)) return std::move(folder);
  }
  return std::nullopt;
}

std::optional<fs::path> nearest_existing_folder(std::string_view text) {
  const auto folder = nearest_existing_folder(trim(text), kNativePathRules, is_native_folder);
  if (!folder) return std::nullopt;
  return utf8_to_path(*folder);
}

Message full_path_message() {
#ifdef _WIN32
  const std::string example = "D:\\Games\\Vantir Online";
#else
  // A Linux player knows no drive letters: the example lives in their own home folder.
  const fs::path home = platform::home_dir().value_or("/home/player");
  const std::string example = path_to_utf8(home / "Games" / "Vantir Online");
#endif
  return msg("Enter a full folder path, for example {path}.").text("path", example);
}

namespace {

void refuse(FolderCheck& check, Message message) {
  check.error = english(message);
  check.error_message = std::move(message);
}

}  // namespace

FolderCheck check_install_folder(const std::string& text, uint64_t required_bytes) {
  FolderCheck check;
  check.source_text = text;
  const std::string_view folder = trim(text);

  if (!is_full_path(folder, kNativePathRules)) {
    refuse(check, full_path_message());
    return check;
  }

  const auto chain = folder_and_parents(folder, kNativePathRules);
  const auto found = std::find_if(chain.begin(), chain.end(), is_native_folder);
  if (found == chain.end()) {
    refuse(check, msg("That drive is not available. Choose another folder."));
    return check;
  }
  const std::optional<std::string> anchor = *found;
  const fs::path anchor_path = utf8_to_path(*anchor);
  // The install would have to make a folder where something else already stands (a file among
  // the parents, as in /etc/passwd/game): no probe in the anchor can tell.
  if (found != chain.begin()) {
    std::error_code error;
    std::string blocked = *std::prev(found);
    while (blocked.size() > 1 && is_separator(blocked.back(), kNativePathRules)) blocked.pop_back();
    if (fs::exists(fs::symlink_status(utf8_to_path(blocked), error))) {
      refuse(check,
             msg("{path} is a file, not a folder. Choose another folder.").text("path", blocked));
      return check;
    }
  }

  const std::string probe = ".vantir_write_test_" + std::to_string(platform::process_id());
  // A folder that does not exist yet is made by the install: probe that, not a file in its parent.
  const bool exists = *anchor == folder;
  if (!(exists ? platform::probe_write(anchor_path, probe)
               : platform::probe_new_folder(anchor_path, probe))) {
    refuse(check, msg("You can't write to {path}. Choose a folder you own, for example on another "
                      "drive.")
                      .text("path", *anchor));
    return check;
  }

  if (auto free = platform::free_space_for_user(anchor_path)) {
    check.free_space_known = true;
    check.free_bytes = *free;
    if (check.free_bytes < required_bytes) {
      refuse(check, msg("Not enough free space: the game needs {size}, only {free} free.")
                        .size("size", required_bytes)
                        .size("free", check.free_bytes));
      return check;
    }
  }

  // The typed folder itself, not the anchor: a folder that does not exist yet is empty.
  std::error_code error;
  const fs::directory_iterator listing(utf8_to_path(folder), error);
  if (!error && listing != fs::directory_iterator()) {
    check.warning_message = msg("This folder is not empty: the game's files will be added to it.");
    check.warning = english(check.warning_message);
  }
  return check;
}

}  // namespace vantir
