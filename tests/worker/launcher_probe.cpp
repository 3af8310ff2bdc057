// A stand-in launcher for tests that need the running program to be a file they control.
// "run [--install DIR] [--shortcuts] [--release-keys FILE]": one update run, then the final
// phase, status and notice on three lines. Without arguments (as a self-update or a shortcut
// starts it): behaves as the variable VANTIR_PROBE_START says ("exit": ends at once with status
// 3, "hang": says nothing for a minute, otherwise: reports its window as shown), then appends its
// own path to the file named by VANTIR_PROOF_FILE.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "platform/spawn.h"
#include "worker/update_worker.h"

int main(int argc, char** argv) {
  using namespace vantir;
  if (argc < 2 || std::string_view(argv[1]) != "run") {
    platform::take_handover();
    const char* start = std::getenv("VANTIR_PROBE_START");
    const std::string_view mode = start != nullptr ? start : "";
    if (mode == "exit") return 3;
    if (mode == "hang") {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      return 0;
    }
    platform::announce_ready();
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

  SharedState state;
  run_worker(state, choice, options);
  const LauncherState result = state.snapshot();
  std::printf("%s\n%s\n%s\n", std::string(phase_name(result.phase)).c_str(), result.status.c_str(),
              result.notice.c_str());
  return 0;
}
