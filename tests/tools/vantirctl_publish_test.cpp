// `vantirctl publish` as a studio runs it: a live progress line on a terminal, the summary alone
// into a pipe or a log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "model/size_text.h"
#include "platform/spawn.h"
#include "support/test_folder.h"
#include "support/test_server.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> publish_args(const test::TestFolder& folder, const std::string& version) {
  return {"publish",   (folder.path() / "game").string(),
          "--site",    (folder.path() / "site").string(),
          "--version", version,
          "--launch",  "game.bin",
          "--level",   "3"};
}

void write_game(const test::TestFolder& folder, unsigned seed) {
  folder.write("game/game.bin", test::noise(300'000, seed));
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i * seed % 10007) + "\n";
  folder.write("game/data/strings.txt", text);
  folder.write("game/data/pack.pck", test::noise(3'000'000, 1) + text);
}

TEST(VantirctlPublish, IntoAPipeOnlyTheSummaryIsWritten) {
  test::TestFolder folder;
  for (const unsigned release : {1u, 2u}) {
    write_game(folder, release);
    platform::SpawnOptions options;
    options.program = VANTIRCTL;
    options.args = publish_args(folder, std::to_string(release));
    auto ran = platform::run_and_capture(options);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
    // One line, no carriage returns or terminal codes for a log to keep.
    EXPECT_EQ(ran->standard_output.find('\r'), std::string::npos) << ran->standard_output;
    EXPECT_EQ(ran->standard_output.find('\x1b'), std::string::npos) << ran->standard_output;
    EXPECT_TRUE(ran->standard_output.starts_with("published 3 files")) << ran->standard_output;
    EXPECT_EQ(ran->standard_output.find('\n'), ran->standard_output.size() - 1);
    EXPECT_EQ(ran->standard_error, "");
  }
}

#ifndef _WIN32
// Everything the program writes to a pseudo-terminal until it ends, and its exit status.
std::string run_on_terminal(const std::vector<std::string>& args, int& status) {
  std::vector<char*> argv;
  std::string program = VANTIRCTL;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  if (child < 0) return out;
  char buffer[4096];
  // Linux ends the reads with EIO once the program has closed its side.
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  ::close(terminal);
  ::waitpid(child, &status, 0);
  return out;
}

TEST(VantirctlPublish, OnATerminalEachStageShowsItsFilesBytesAndRate) {
  test::TestFolder folder;
  write_game(folder, 1);
  int status = -1;
  std::string first = run_on_terminal(publish_args(folder, "1"), status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first;
  write_game(folder, 2);
  const std::string out = run_on_terminal(publish_args(folder, "2"), status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* stage : {"copying: ", "hashing: ", "compressing: ", "patching: "}) {
    EXPECT_NE(out.find(std::string("\r\x1b[K") + stage), std::string::npos) << stage << out;
  }
  // Each stage's last line counts all its files; the bytes are the release's.
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder.path() / "game")) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  const std::string size = format_size(bytes);
  EXPECT_NE(out.find("copying: 3 of 3 files, " + size + " of " + size), std::string::npos) << out;
  // The live line is cleared before the summary, which stays.
  const size_t last = out.rfind("\r\x1b[K");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(out.substr(last + 4).starts_with("published 3 files")) << out;
}
#endif

}  // namespace
}  // namespace vantir
