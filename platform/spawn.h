// Starting other programs: detached (the game, a new launcher) or waited for with its output
// captured (the shortcut script on Windows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantir::platform {

struct SpawnOptions {
  // A name without a folder is looked up on the search path; a relative path is resolved
  // against the launcher's current folder, not `working_dir`.
  std::filesystem::path program;
  // Passed as separate arguments after the program name (quoted by the Windows rules there).
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing in) the launcher's own environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Windows: CREATE_NO_WINDOW, so no console window flashes up.
  bool hide_window = false;
};

// Starts the program and does not wait for it. The error is the system's text, ending in
// " (os error {code})".
Status spawn_detached(const SpawnOptions& options);

struct ProcessOutput {
  // Linux: 128 + the signal number when a signal ended the program, as shells report it.
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Starts the program with its standard input empty, waits for it and returns its exit code and
// both output streams.
Result<ProcessOutput> run_and_capture(const SpawnOptions& options);

}  // namespace vantir::platform
