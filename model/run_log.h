// The launcher's log: what each run did, for support, in {data}/logs/launcher.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantir {

// Each log file stays below this size; the two before it are kept as launcher.1.log (newer)
// and launcher.2.log.
inline constexpr uint64_t kLogFileLimit = 1'000'000;

// The folder that holds the log files: "logs" in the data folder.
std::filesystem::path log_folder(const std::filesystem::path& data_dir);

// Removes the log files and their folder, for the uninstall; what cannot be removed stays.
void remove_logs(const std::filesystem::path& data_dir);

// Appends lines to the data folder's log. Cheap to make: nothing is opened until a line is
// written. Safe to share between threads.
class RunLog {
 public:
  explicit RunLog(const std::filesystem::path& data_dir);

  // Appends "{UTC time} {text}" as one line. The data folder and the home folder are written as
  // "{data}" and "~", a name and password in a URL as "***"; line breaks become spaces and a
  // very long text is cut. A folder or file that cannot be written leaves the line unwritten:
  // the log never stops a run.
  void write(std::string_view text) const;

  // The text as write() would put it after the time.
  std::string redact(std::string_view text) const;

 private:
  std::filesystem::path folder_;
  // Personal path texts, longest first, with what replaces each.
  std::vector<std::pair<std::string, std::string>> personal_;
};

}  // namespace vantir
