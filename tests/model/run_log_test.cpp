// The log file: rotation over three files below the size limit, what a line may not hold, and a
// log that cannot be written.
#include "model/run_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_folder.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the time: "2024-05-01T12:34:56Z " is 21 characters.
std::string text_of(const std::string& line) {
  return line.substr(21);
}

TEST(RunLog, RotatesOverThreeFilesEachBelowTheLimit) {
  test::TestFolder data;
  const RunLog log(data.path());
  // Four files' worth of numbered lines.
  const std::string filler(3000, 'x');
  const int count = static_cast<int>(4 * kLogFileLimit / filler.size());
  for (int i = 0; i < count; ++i) log.write(std::to_string(i) + " " + filler);

  const fs::path folder = log_folder(data.path());
  EXPECT_EQ(folder, data.path() / "logs");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files, (std::vector<fs::path>{"launcher.1.log", "launcher.2.log", "launcher.log"}));
  // Oldest to newest, the numbers run on without a gap and end with the last line written.
  int expected = -1;
  for (const char* name : {"launcher.2.log", "launcher.1.log", "launcher.log"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(fs::file_size(folder / name), kLogFileLimit);
    // A file is only set aside once the next line would not fit.
    if (std::string_view(name) != "launcher.log") {
      EXPECT_GT(fs::file_size(folder / name), kLogFileLimit - (filler.size() + 40));
    }
    for (const std::string& line : lines_of(folder / name)) {
      ASSERT_EQ(line[4], '-');
      ASSERT_EQ(line[19], 'Z');
      const int number = std::stoi(text_of(line));
      if (expected >= 0) {
        ASSERT_EQ(number, expected);
      }
      expected = number + 1;
    }
  }
  EXPECT_EQ(expected, count);
}

TEST(RunLog, KeepsPersonalPathsAndSecretsOut) {
  test::TestFolder root;
  test::ScopedEnv env;
  env.set("HOME", (root.path() / "home" / "alice").string()).clear("USERPROFILE");
  const fs::path data = root.path() / "home" / "alice" / ".local" / "share" / "VantirOnline";
  const RunLog log(data);
  const std::string home = (root.path() / "home" / "alice").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cannot write " + (data / "verified.json").string() + ": No space",
       // The path goes on with the system's own separator.
       "cannot write " + (fs::path("{data}") / "verified.json").string() + ": No space"},
      {"cannot create " + home + "/Games/Vantir Online: denied",
       "cannot create ~/Games/Vantir Online: denied"},
      {"request https://bob:hunter2@cdn.example/linux/a.pck: status code 503",
       "request https://***@cdn.example/linux/a.pck: status code 503"},
      {"https://cdn.example/a@b.pck stays", "https://cdn.example/a@b.pck stays"},
      {"first line\nsecond line\r", "first line second line "},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(log.redact(text), expected) << text;
  const std::string cut = log.redact(std::string(10000, 'a'));
  EXPECT_EQ(cut.size(), 4096u + 2u);  // the text up to the limit, less one, and "…"
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");

  log.write("cannot open " + home + "/x");
  const auto lines = lines_of(log_folder(data) / "launcher.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), "cannot open ~/x");
}

TEST(RunLog, AFolderThatCannotBeWrittenWritesNothing) {
  test::TestFolder data;
  // A file where the logs folder goes (a chmod means nothing to root).
  data.write("logs", "not a folder");
  RunLog(data.path()).write("lost");
  EXPECT_EQ(data.read("logs"), "not a folder");
}

}  // namespace
}  // namespace vantir
