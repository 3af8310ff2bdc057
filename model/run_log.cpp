// The log file: one line per event, appended, rotated by size over three files.
#include "model/run_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/file.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogName = "launcher.log";
constexpr const char* kOlderLogNames[] = {"launcher.1.log", "launcher.2.log"};
// Enough for any failure text; a runaway one must not fill a file by itself.
constexpr size_t kMaxLineBytes = 4096;

// Lines of every thread of this process go through one writer, so rotation is never raced.
std::mutex g_log_mutex;

std::string utc_now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "scheme://name:password@host" loses everything before the "@".
void hide_url_credentials(std::string& text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = text.find_first_of("/?# )\t", start);
    const size_t sign = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (sign == std::string::npos || sign < start) continue;
    text.replace(start, sign - start, "***");
  }
}

uint64_t size_of(const fs::path& file) {
  const auto info = platform::file_info(file);
  return info && info->regular ? info->size : 0;
}

// launcher.log becomes launcher.1.log, which becomes launcher.2.log; the oldest goes.
void rotate(const fs::path& folder) {
  std::error_code ignored;
  if (fs::exists(folder / kOlderLogNames[0], ignored)) {
    (void)platform::rename_replace(folder / kOlderLogNames[0], folder / kOlderLogNames[1]);
  }
  (void)platform::rename_replace(folder / kLogName, folder / kOlderLogNames[0]);
}

}  // namespace

fs::path log_folder(const fs::path& data_dir) {
  return data_dir / "logs";
}

void remove_logs(const fs::path& data_dir) {
  const fs::path folder = log_folder(data_dir);
  std::lock_guard lock(g_log_mutex);
  std::error_code ignored;
  fs::remove(folder / kLogName, ignored);
  for (const char* name : kOlderLogNames) fs::remove(folder / name, ignored);
  // Only when nothing else is in it.
  fs::remove(folder, ignored);
}

RunLog::RunLog(const fs::path& data_dir) : folder_(log_folder(data_dir)) {
  const auto add = [&](const std::optional<fs::path>& path, std::string replacement) {
    if (!path || path->empty()) return;
    std::string text = path_to_utf8(*path);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    // A root folder would blank out every path.
    if (text.size() < 2 || path->relative_path().empty()) return;
    personal_.emplace_back(std::move(text), std::move(replacement));
  };
  add(data_dir, "{data}");
  add(platform::env_path("HOME"), "~");
  add(platform::env_path("USERPROFILE"), "~");
  // The data folder usually lies in the home folder: the longer text goes first.
  std::stable_sort(personal_.begin(), personal_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string RunLog::redact(std::string_view text) const {
  std::string line(text.substr(0, kMaxLineBytes));
  if (text.size() > kMaxLineBytes) {
    // Cut at the start of a character, not inside one.
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
      line.pop_back();
    }
    if (!line.empty()) line.pop_back();
    line += "\u2026";
  }
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  for (const auto& [personal, replacement] : personal_) replace_all(line, personal, replacement);
  hide_url_credentials(line);
  return line;
}

void RunLog::write(std::string_view text) const {
  const std::string line = utc_now() + " " + redact(text) + "\n";
  std::lock_guard lock(g_log_mutex);
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return;
  const fs::path file = folder_ / kLogName;
  if (size_of(file) + line.size() >= kLogFileLimit) rotate(folder_);
  auto opened = platform::File::open_append(file);
  if (!opened && !fs::exists(file, error)) opened = platform::File::create(file, false);
  if (!opened) return;
  (void)opened->write_all(line);
  (void)opened->close();
}

}  // namespace vantir
