// What a frame costs: the time our code spends building one (new frame to draw data) in every
// sample state, and the process's CPU use while the real window idles in Ready (10 updates a
// second) or shows the moving band (30 a second), with how many frames it really drew. Run
// under an X server (xvfb-run) for the window's figures.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
    // The real window for a while; a second thread reads the process's CPU time once the
    // start-up (font atlas, key art, shaders) is over and again just before the window closes,
    // so the figure is the steady cost alone. The thread sleeps in between.
    static constexpr double kSettle = 1.5;
    struct Figures {
      double cpu_percent;
      double updates_per_second;
      double draws_per_second;
      bool opened;
    };
    auto window_run = [idle_seconds](const vantir::LauncherState& state) {
      const auto start = Clock::now();
      vantir::WindowRunStats stats;
      double cpu_from = 0, cpu_to = 0, wall = 0;
      unsigned frames_from = 0, frames_to = 0, drawn_from = 0, drawn_to = 0;
      std::thread sampler([&] {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(kSettle));
        const auto from = Clock::now();
        cpu_from = cpu_seconds();
        frames_from = stats.frames;
        drawn_from = stats.frames_drawn;
        std::this_thread::sleep_until(start +
                                      std::chrono::duration<double>(kSettle + idle_seconds));
        cpu_to = cpu_seconds();
        frames_to = stats.frames;
        drawn_to = stats.frames_drawn;
        wall = std::chrono::duration<double>(Clock::now() - from).count();
      });
      const bool opened =
          vantir::run_window_showing(state, kSettle + idle_seconds + 0.3, &stats) == 0;
      sampler.join();
      return Figures{100.0 * (cpu_to - cpu_from) / wall, (frames_to - frames_from) / wall,
                     (drawn_to - drawn_from) / wall, opened};
    };
    vantir::LauncherState band = vantir::make_sample_state("downloading");
    band.total_bytes = 0;  // size not known yet: the moving light band
    band.downloaded_bytes = 0;
    std::printf("The window for %.1f s after %.1f s of start-up:\n", idle_seconds, kSettle);
    std::printf("  %-34s %12s %16s %14s\n", "state", "CPU % core", "updates a second",
                "drawn a second");
    for (const auto& [name, state] :
         {std::pair<const char*, vantir::LauncherState>{"ready (idle)",
                                                        vantir::make_sample_state("ready")},
          {"downloading, moving band", band}}) {
      const Figures f = window_run(state);
      if (!f.opened) return 1;  // without a window the figures would be of nothing
      std::printf("  %-34s %12.1f %16.1f %14.1f\n", name, f.cpu_percent, f.updates_per_second,
                  f.draws_per_second);
    }
  }
  return 0;
}
