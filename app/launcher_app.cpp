// The frame update: snapshot, phase reactions, the full-window panel with the view, the repaint
// timer and the screenshot step.
#include "app/launcher_app.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/frame_rules.h"
#include "app/screenshot.h"
#include "ui/game_launch.h"
#include "ui/install_panel.h"
#include "ui/main_view.h"
#include "worker/self_update.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

// The rate text changes once a second: figures that change with every frame cannot be read.
constexpr double kRateTextInterval = 1.0;

}  // namespace

LauncherApp::LauncherApp(SharedStatePtr state, std::string install_dir_text)
    : state_(std::move(state)) {
  install.dir_text = std::move(install_dir_text);
}

void LauncherApp::begin_run(std::optional<InstallChoice> choice, bool remove_previous) {
  // A new run is the player's fresh start: a pause held over from the last one would stop it.
  control_->resume();
  pause_wish_.reset();
  RunOptions options;
  options.control = control_;
  start_worker(state_, std::move(choice), std::move(options), remove_previous);
}

void LauncherApp::start_first_run() {
  begin_run(std::nullopt, /*remove_previous=*/false);
  announce_when_shown_ = true;
}

void LauncherApp::restart_worker() {
  InstallChoice choice =
      make_install_choice(install.dir_text, install.desktop_shortcut, install.start_menu_shortcut);
  state_->reset();
  begin_run(std::move(choice));
}

void LauncherApp::retry() {
  state_->reset();
  begin_run(std::nullopt);
}

void LauncherApp::pause() {
  pause_wish_ = true;
  control_->pause();
}

void LauncherApp::resume() {
  pause_wish_ = false;
  control_->resume();
}

bool LauncherApp::shows_paused(const LauncherState& snapshot) {
  if (pause_wish_ && *pause_wish_ == snapshot.paused) pause_wish_.reset();
  return pause_wish_.value_or(snapshot.paused);
}

const std::string& LauncherApp::rate_text(const LauncherState& snapshot, bool paused, double time) {
  if (snapshot.phase != Phase::Downloading || paused || snapshot.total_bytes == 0) {
    // The rate before a pause says nothing about the rate after it.
    rate_meter_.clear();
    rate_text_.clear();
    return rate_text_;
  }
  const auto now = RateMeter::Clock::time_point(
      std::chrono::duration_cast<RateMeter::Clock::duration>(std::chrono::duration<double>(time)));
  rate_meter_.add(now, snapshot.downloaded_bytes);
  if (rate_text_.empty() || time - rate_text_time_ >= kRateTextInterval) {
    const uint64_t left =
        snapshot.total_bytes - std::min(snapshot.downloaded_bytes, snapshot.total_bytes);
    rate_text_ = format_rate_and_time_left(rate_meter_.bytes_per_second(), left);
    rate_text_time_ = time;
  }
  return rate_text_;
}

void LauncherApp::play(const std::filesystem::path& game_exe) {
  if (start_game(game_exe, *state_)) request_close();
}

void LauncherApp::update(const FrameInput& input, ShellCommands& commands) {
  native_window = input.window;
  // Everything below looks at this copy, even after an automatic install has reset the state.
  const LauncherState snapshot = state_->snapshot();

  // The first frame has been drawn once the second one begins.
  if (announce_when_shown_ && ++frames_begun_ == 2) {
    announce_when_shown_ = false;
    // The window is on screen: a launcher that started this one may exit now.
    complete_handover();
  }
  if (closes_for_restart(snapshot)) commands.close = true;
  if (snapshot.phase == Phase::ChooseInstallLocation && auto_install) {
    auto_install = false;
    restart_worker();
  }

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(15, 12, 10, 255));
  constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##launcher", nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  keyboard_focus.begin_frame(input.keys, ImGui::IsMouseClicked(ImGuiMouseButton_Left));
  const bool paused = shows_paused(snapshot);
  const ViewState view{snapshot, input.time, key_art ? key_art->imgui_id() : nullptr, paused,
                       rate_text(snapshot, paused, input.time)};
  ViewFields fields{install, keyboard_focus};
  const ViewAction action = draw_main_view(view, fields);
  keyboard_focus.end_frame();
  ImGui::End();
  act(action, snapshot);

  commands.repaint_after = repaint_interval(snapshot.phase);
  // A key's effect can take one more frame (a text field starts editing in the next one).
  if (!input.keys.empty()) commands.repaint_now = true;
  if (close_requested_) commands.close = true;
  if (screenshot_path) screenshot_step(input, snapshot, commands);
}

void LauncherApp::act(ViewAction action, const LauncherState& snapshot) {
  switch (action) {
    case ViewAction::None:
      return;
    case ViewAction::Retry:
      retry();
      return;
    case ViewAction::Install:
      restart_worker();
      return;
    case ViewAction::Browse:
      choose_install_folder(install, native_window);
      return;
    case ViewAction::Pause:
      pause();
      return;
    case ViewAction::Resume:
      resume();
      return;
    case ViewAction::Play:
      if (snapshot.phase == Phase::Ready && snapshot.game_exe) play(*snapshot.game_exe);
      return;
  }
}

void LauncherApp::screenshot_step(const FrameInput& input, const LauncherState& snapshot,
                                  ShellCommands& commands) {
  if (counts_towards_screenshot(wait_for_settle, snapshot.phase, auto_install)) ++frames_counted;
  if (frames_counted == kScreenshotFrame) commands.screenshot = true;
  if (input.screenshot) {
    if (const Status written = write_screenshot(*screenshot_path, *input.screenshot); !written) {
      std::fprintf(stderr, "screenshot failed: %s\n", written.error().c_str());
    }
    commands.close = true;
  }
  commands.repaint_now = true;
}

}  // namespace vantir
