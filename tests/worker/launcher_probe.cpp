// A stand-in launcher for tests that need the running program to be a file they control.
// "run [--install DIR] [--shortcuts] [--release-keys FILE]": a worker start (the clean-up of the
// previous launcher, then one update run), then the final phase, status and notice on three
// lines. "version": the version line. Without arguments (as a self-update or a shortcut starts
// it): behaves as the variable VANTIR_PROBE_START says ("exit": ends at once with status 3,
// "hang": says nothing for a minute, "update": see below, otherwise: reports its window as
// shown), then appends its own path to the file named by VANTIR_PROOF_FILE.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "platform/spawn.h"
#include "release/version_line.h"
#include "worker/self_update.h"
#include "worker/update_worker.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// "update": a new launcher whose first run finds yet another launcher to install. It starts that
// run and a second worker start's clean-up at once, and reports its window only once the file
// named by VANTIR_PROBE_GO exists, so a test can look at the folder while the hand-over is open.
void update_before_window_shows() {
  using namespace vantir;
  // The launcher this one installs in turn behaves as a plain new build.
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"VANTIR_PROBE_START", nullptr);
#else
  ::unsetenv("VANTIR_PROBE_START");
#endif
  std::thread run([] {
    SharedState state;
    run_worker(state, std::nullopt);
  });
  remove_previous_launcher();
  const char* go = std::getenv("VANTIR_PROBE_GO");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (go != nullptr && !std::filesystem::exists(go) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  complete_handover();
  run.join();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantir;
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", version_line({}).c_str());
    return 0;
  }
  if (argc < 2 || std::string_view(argv[1]) != "run") {
    begin_handover();
    const char* start = std::getenv("VANTIR_PROBE_START");
    const std::string_view mode = start != nullptr ? start : "";
    if (mode == "exit") return 3;
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      return 0;
    }
    if (mode == "update") {
      update_before_window_shows();
    } else {
      platform::announce_ready();
    }
    const char* proof = std::getenv("VANTIR_PROOF_FILE");
    auto self = platform::running_executable();
    if (proof != nullptr && self) std::ofstream(proof, std::ios::app) << self->string() << "\n";
    return 0;
  }
  std::optional<InstallChoice> choice;
  bool shortcuts = false;
  RunOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--install" && i + 1 < argc) choice = InstallChoice{argv[++i], false, false};
    if (arg == "--shortcuts") shortcuts = true;
    if (arg == "--release-keys" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      options.release_keys = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (choice && shortcuts) choice->desktop_shortcut = choice->start_menu_shortcut = true;

  remove_previous_launcher();
  SharedState state;
  run_worker(state, choice, options);
  const LauncherState result = state.snapshot();
  std::printf("%s\n%s\n%s\n", std::string(phase_name(result.phase)).c_str(), result.status.c_str(),
              result.notice.c_str());
  return 0;
}
