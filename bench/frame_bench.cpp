// What a frame costs: the time our code spends building one (new frame to draw data) in every
// sample state, and the process's CPU use while the real window idles in Ready at 10 frames a
// second. Run under an X server (xvfb-run) for the second figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/appearance.h"
#include "app/launcher_app.h"
#include "app/sample_states.h"
#include "app/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Builds `frames` frames of `state` and returns the median and the 99th percentile in ms.
std::pair<double, double> frame_times(const vantir::LauncherState& state, int frames) {
  auto shared = std::make_shared<vantir::SharedState>();
  shared->write([&](vantir::LauncherState& s) { s = state; });
  vantir::LauncherApp app(shared, "/home/player/.local/share/VantirOnline/game");
  std::vector<double> times;
  times.reserve(frames);
  for (int i = 0; i < frames + 20; ++i) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(960, 540);
    io.DeltaTime = 1.0f / 30.0f;
    const auto start = Clock::now();
    ImGui::NewFrame();
    vantir::FrameInput input;
    input.time = i / 30.0;
    vantir::ShellCommands commands;
    app.update(input, commands);
    ImGui::Render();
    const auto end = Clock::now();
    if (i >= 20) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double idle_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  vantir::setup_fonts(io, 1.0f);
  vantir::setup_theme(ImGui::GetStyle());
  // Keyboard navigation wants its keys mapped, as the window backend does.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  // No renderer: the atlas needs a texture id, which nothing draws with here.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));

  std::printf("Building a frame (new frame to draw data), %d frames each:\n", frames);
  std::printf("  %-20s %10s %10s\n", "state", "median ms", "p99 ms");
  for (const char* name : {"checking", "downloading", "ready", "ready_note", "failed", "setup",
                           "setup_invalid_path"}) {
    const auto [median, p99] = frame_times(vantir::make_sample_state(name), frames);
    std::printf("  %-20s %10.3f %10.3f\n", name, median, p99);
  }
  // Hostile input: thousands of news lines with long words, line feeds, emoji and U+FFFD.
  vantir::LauncherState flood = vantir::make_sample_state("ready");
  flood.patch_notes.clear();
  for (int i = 0; i < 5000; ++i) {
    flood.patch_notes.push_back("Line " + std::to_string(i) +
                                ": Supercalifragilisticexpialidociousandthensome\nsecond row "
                                "\xF0\x9F\x90\x89 dragon \xEF\xBF\xBD end");
  }
  flood.status = std::string(5000, 'x');
  const auto [flood_median, flood_p99] = frame_times(flood, std::min(frames, 200));
  std::printf("  %-20s %10.3f %10.3f\n", "5000 news lines", flood_median, flood_p99);
  ImGui::DestroyContext();

  if (idle_seconds > 0 && std::getenv("DISPLAY")) {
    // Two runs of different length: their difference leaves out the start-up (font atlas,
    // key art, shader compilation) and shows the steady cost of idling.
    bool opened = true;
    auto idle_run = [&opened](double seconds) {
      const double cpu_before = cpu_seconds();
      const auto start = Clock::now();
      opened =
          opened && vantir::run_window_showing(vantir::make_sample_state("ready"), seconds) == 0;
      return std::pair{cpu_seconds() - cpu_before,
                       std::chrono::duration<double>(Clock::now() - start).count()};
    };
    const auto [short_cpu, short_wall] = idle_run(1.0);
    const auto [long_cpu, long_wall] = idle_run(1.0 + idle_seconds);
    // Without a window the difference would be a figure of nothing.
    if (!opened) return 1;
    const double cpu = long_cpu - short_cpu;
    const double wall = long_wall - short_wall;
    std::printf(
        "Idle window in Ready (10 frames a second): %.1f %% of one core over %.1f s "
        "(%.2f s CPU); start-up %.2f s CPU\n",
        100.0 * cpu / wall, wall, cpu, short_cpu);
  }
  return 0;
}
