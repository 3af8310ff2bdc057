// Runs the stand-in launcher from a test folder and reads what it reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/spawn.h"
#include "worker/update_fixture.h"

namespace vantir::test {

struct ProbeResult {
  int exit_code = -1;
  std::vector<std::string> lines;  // phase, status, notice
  std::string standard_error;
};

// Installs a copy of the stand-in launcher (`build` of it) at `path`, runnable.
inline void install_probe(const std::filesystem::path& path,
                          const std::filesystem::path& build = VANTIR_LAUNCHER_PROBE) {
  write_file(path, read_file(build));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Windows programs end their text lines with "\r\n".
inline std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

inline ProbeResult run_probe(const std::filesystem::path& program, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.extra_env = std::move(env);
  auto ran = platform::run_and_capture(options);
  ProbeResult result;
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return result;
  }
  result.exit_code = ran->exit_code;
  result.standard_error = ran->standard_error;
  std::istringstream lines(ran->standard_output);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(without_cr(line));
  result.lines.resize(3);
  return result;
}

// The lines a started stand-in appended to its proof file, waiting (bounded) for `count`.
inline std::vector<std::string> wait_for_proof(const std::filesystem::path& file,
                                               size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::istringstream text(read_file(file));
    for (std::string line; std::getline(text, line);) lines.push_back(without_cr(line));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantir::test
