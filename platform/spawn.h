// Starting other programs: detached (the game, a new launcher) or waited for with its output
// captured (the shortcut script on Windows).
#pragma once

#include <chrono>
#include <cstdint>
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

// Starts the program with its standard input empty and its output to the launcher's own
// standard streams (Linux; none on Windows), and waits for its exit code (on Linux 128 + the signal number when a signal ended it). Nothing is
// captured: a program it starts in turn may keep running without holding this call up.
Result<int> run_and_wait(const SpawnOptions& options);

// How a program started by spawn_awaiting_ready answered.
enum class Handover : uint8_t {
  Ready,   // it reported that its window shows
  Exited,  // it ended (or let go of the channel) without reporting
  Silent,  // it said nothing within the time allowed; it has been ended
};

// Starts the program with a channel through which it reports its first frame (an inherited pipe
// on Linux, a named event on Windows, named in the variable VANTIR_HANDOVER), and waits up to
// `timeout` for that report or for the program's end. A program that does not report is ended
// before this returns, so it cannot show a second launcher window later.
Result<Handover> spawn_awaiting_ready(const SpawnOptions& options,
                                     std::chrono::milliseconds timeout);

// The started side. Takes the channel out of the environment, so that programs this one starts
// never see it, and says whether a launcher is waiting for the report. Call once, early in
// main, before any thread starts.
bool take_handover();

// Reports through the channel that take_handover took, once; nothing when there is none.
void announce_ready();

}  // namespace vantir::platform
