// Reads what the record_run stand-in program wrote about how it was started.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantir::test {

// Turns the record left by a started program back into its folder, arguments and environment. The
// wait ends when the file appears, then the whole text is cut at its NUL bytes and the stored
// argument count separates arguments from variables. A timeout or too few fields gives nothing.
struct RunRecord {
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Waits (bounded) for the record a started program writes, and parses it.
inline std::optional<RunRecord> wait_for_record(
    const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Existence is enough because record_run renames a finished file into place. A record left from
  // an earlier run would be accepted at once.
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  if (fields.size() < 2) return std::nullopt;
  RunRecord record;
  record.cwd = fields[0];
  // With the fields "/tmp", "2", "a", "b", "K=v", the arguments are fields 2 and 3 and the
  // environment starts at 4.
  const size_t count = std::stoul(fields[1]);
  if (fields.size() < 2 + count) return std::nullopt;
  record.args.assign(fields.begin() + 2, fields.begin() + 2 + static_cast<long>(count));
  for (size_t i = 2 + count; i < fields.size(); ++i) {
    const auto equals = fields[i].find('=');
    record.env[fields[i].substr(0, equals)] =
        equals == std::string::npos ? "" : fields[i].substr(equals + 1);
  }
  return record;
}

}  // namespace vantir::test
