// The frame update: snapshot, phase reactions, the full-window panel with the view, the repaint
// timer and the screenshot step.
#include "app/launcher_app.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "app/frame_rules.h"
#include "app/screenshot.h"
#include "base/unicode.h"
#include "model/data_locations.h"
#include "model/language.h"
#include "model/speed_limit_text.h"
#include "platform/open_folder.h"
#include "release/local_records.h"
#include "ui/game_launch.h"
#include "ui/install_panel.h"
#include "ui/main_view.h"
#include "ui/overlays.h"
#include "ui/paint.h"
#include "release/local_records.h"
#include "worker/background_run.h"
#include "worker/self_update.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

// A borderless window over the whole canvas. The main view's never comes to the front, so an
// overlay opened later stays above it.
void begin_full_window(const char* name, ImU32 fill, bool overlay) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  flags |= overlay ? ImGuiWindowFlags_NoBackground : ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin(name, nullptr, flags);
  if (overlay) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

// What the finished dialog says, a message a line: the count removed, and the player's files
// named that stayed.
std::vector<Message> uninstall_outcome(const std::string& folder, const UninstallReport& report) {
  std::vector<Message> lines;
  lines.push_back(msg_plural("Removed {count} game file from {path}.",
                             "Removed {count} game files from {path}.", "count",
                             report.removed_files)
                      .text("path", folder));
  if (report.kept.empty()) return lines;
  constexpr size_t kNamed = 3;
  std::string named;
  for (size_t i = 0; i < report.kept.size() && i < kNamed; ++i) {
    named += (i > 0 ? ", " : "") + path_to_utf8(report.kept[i]);
  }
  if (report.kept.size() > kNamed) {
    lines.push_back(msg_plural("Kept {count} file you added: {files} and {more} more.",
                               "Kept {count} files you added: {files} and {more} more.", "count",
                               report.kept.size())
                        .text("files", named)
                        .count("more", report.kept.size() - kNamed));
  } else {
    lines.push_back(msg_plural("Kept {count} file you added: {files}.",
                               "Kept {count} files you added: {files}.", "count",
                               report.kept.size())
                        .text("files", named));
  }
  return lines;
}

// The rate text changes once a second: figures that change with every frame cannot be read.
constexpr double kRateTextInterval = 1.0;

}  // namespace

LauncherApp::LauncherApp(SharedStatePtr state, std::string install_dir_text)
    : state_(std::move(state)) {
  install.dir_text = std::move(install_dir_text);
}

void LauncherApp::begin_run(std::optional<InstallChoice> choice, bool remove_previous,
                            bool repair) {
  // A new run is the player's fresh start: a pause or a stop held over from the last one would
  // stop it.
  // A pre-load still running behind Ready stops (its part files stay) and lets go of the control.
  if (control_.use_count() > 1) {
    control_->stop();
    auto fresh = std::make_shared<TransferControl>();
    fresh->set_max_rate(control_->max_rate());
    control_ = std::move(fresh);
  }
  control_->start_over();
  pause_wish_.reset();
  RunOptions options;
  options.control = control_;
  options.repair = repair;
  options.lock = lock_;
  // A picture of the window changes nothing the system runs.
  options.keep_background_registration = !screenshot_path;
  options.preload = !screenshot_path;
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
    rate_text_ = format_rate_and_time_left(
        current_language(), sample_rate_ ? sample_rate_ : rate_meter_.bytes_per_second(), left);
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

  // Every run holds the control while it lives: once none does, nothing writes the game folder.
  if (uninstall_after_run_ && control_.use_count() == 1) {
    uninstall_after_run_ = false;
    start_uninstall();
  }
  if (overlay_ == Overlay::Uninstalling) collect_uninstall();
  keyboard_focus.begin_frame(input.keys, ImGui::IsMouseClicked(ImGuiMouseButton_Left));
  const bool paused = shows_paused(snapshot);
  ViewState view{snapshot, input.time, key_art ? key_art->imgui_id() : nullptr, paused,
                 rate_text(snapshot, paused, input.time)};
  view.overlay = overlay_;
  view.menu = menu_;
  view.uninstall = uninstall_;
  ViewFields fields{install, keyboard_focus, speed_limit};

  begin_full_window("##launcher", IM_COL32(15, 12, 10, 255), false);
  ViewAction action = draw_main_view(view, fields);
  ImGui::End();
  if (overlay_ != Overlay::None) {
    // A window of its own above the view: the toolkit gives it the pointer, so nothing behind
    // it is hovered or clicked.
    begin_full_window("##overlay", palette::kTransparent, true);
    if (const ViewAction asked = draw_overlay(view, fields); asked != ViewAction::None) {
      action = asked;
    }
    ImGui::End();
  }
  keyboard_focus.end_frame();
  language_choice_ = fields.language_choice;
  act(action, snapshot, !input.keys.empty());

  commands.repaint_after = overlay_ == Overlay::Uninstalling ? repaint_interval(Phase::Downloading)
                                                             : repaint_interval(snapshot.phase);
  // A key's effect can take one more frame (a text field starts editing in the next one).
  if (!input.keys.empty()) commands.repaint_now = true;
  if (close_requested_) commands.close = true;
  if (screenshot_path) screenshot_step(input, snapshot, commands);
}

void LauncherApp::show_sample(const SampleScene& scene) {
  sample_rate_ = scene.bytes_per_second;
  if (scene.speed_limit) control_->set_max_rate(scene.speed_limit);
  switch (scene.cover) {
    case SampleScene::Cover::None:
      break;
    case SampleScene::Cover::Menu:
      menu_ = MenuState{true, true, true, tr("Off")};
      overlay_ = Overlay::Menu;
      break;
    case SampleScene::Cover::SpeedLimit:
      open_speed_limit();
      if (scene.speed_limit_typed) {
        speed_limit.text = *scene.speed_limit_typed;
        // Only the refusal: a sample never writes the player's settings.
        const auto parsed =
            parse_megabytes_per_second(speed_limit.text, &speed_limit.error_message);
        if (!parsed) speed_limit.error = parsed.error();
      }
      break;
    case SampleScene::Cover::ConfirmUninstall:
      uninstall_.folder = install.dir_text;
      overlay_ = Overlay::ConfirmUninstall;
      break;
  }
}

void LauncherApp::load_settings() {
  const LauncherSettings settings = load_launcher_settings(data_dir());
  control_->set_max_rate(settings.max_download_rate);
  const Language* chosen = nullptr;
  if (language_override) chosen = match_language(*language_override);
  if (!chosen && settings.language) chosen = find_language(*settings.language);
  set_current_language(chosen ? *chosen : first_matching_language(system_language_names()));
}

bool LauncherApp::run_has_ended(const LauncherState& snapshot) {
  return snapshot.phase == Phase::Ready || snapshot.phase == Phase::Failed;
}

void LauncherApp::open_menu(const LauncherState& snapshot) {
  // Read when the menu opens, not every frame: the record is on disk.
  game_folder_ = installed_game_folder(data_dir());
  const std::optional<uint64_t> limit = control_->max_rate();
  menu_.can_repair = run_has_ended(snapshot) && game_folder_.has_value();
  // Also while a run downloads or is paused: giving up an install is an uninstall. Not while a
  // new launcher takes over.
  menu_.can_uninstall = game_folder_.has_value() && snapshot.phase != Phase::Restarting;
  menu_.game_folder_known = game_folder_.has_value();
  menu_.speed_limit =
      limit ? render(msg("{value} MB/s").text("value", format_megabytes_per_second(*limit)))
            : tr("Off");
  menu_.background_updates = load_launcher_settings(data_dir()).update_in_background;
  overlay_ = Overlay::Menu;
}

void LauncherApp::open_speed_limit() {
  const std::optional<uint64_t> limit = control_->max_rate();
  speed_limit.limited = limit.has_value();
  speed_limit.text = limit ? format_megabytes_per_second(*limit) : "";
  speed_limit.error.clear();
  overlay_ = Overlay::SpeedLimit;
}

void LauncherApp::save_speed_limit() {
  std::optional<uint64_t> limit;
  if (speed_limit.limited) {
    auto parsed = parse_megabytes_per_second(speed_limit.text, &speed_limit.error_message);
    if (!parsed) {
      speed_limit.error = parsed.error();
      return;
    }
    limit = *parsed;
  }
  // At once, also for the transfers in flight.
  control_->set_max_rate(limit);
  LauncherSettings settings = load_launcher_settings(data_dir());
  settings.max_download_rate = limit;
  if (const Status saved = save_launcher_settings(data_dir(), settings); !saved) {
    speed_limit.error_message =
        msg("The limit holds until the launcher closes, but cannot be kept: {error}")
            .text("error", saved.error());
    speed_limit.error = english(speed_limit.error_message);
    return;
  }
  overlay_ = Overlay::None;
}

void LauncherApp::choose_language(const std::string& tag) {
  const Language* chosen = find_language(tag);
  if (!chosen) return;
  // At once: the next frame is drawn in it. Kept for the next start; a setting that cannot be
  // saved still holds until the launcher closes.
  set_current_language(*chosen);
  LauncherSettings settings = load_launcher_settings(data_dir());
  settings.language = std::string(chosen->tag);
  (void)save_launcher_settings(data_dir(), settings);
  overlay_ = Overlay::None;
}

void LauncherApp::show_folder(const std::filesystem::path& folder) {
  // Whether anything took the folder is known only once the opener ends, which can take as
  // long as the file manager stays open: the window does not wait for it.
  auto open = [state = state_, folder] {
    if (const Status opened = platform::open_folder(folder); !opened) {
      std::string message = opened.error() + ".";
      message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
      state->write([&](LauncherState& s) { s.notice = message; });
    }
  };
  try {
    std::thread(std::move(open)).detach();
  } catch (const std::system_error&) {
    open();  // no thread to spare: wait here rather than not open it
  }
}

void LauncherApp::ask_to_uninstall_only() {
  uninstall_only_ = true;
  ask_to_uninstall();
}

void LauncherApp::ask_to_uninstall() {
  const std::optional<std::filesystem::path> folder = installed_game_folder(data_dir());
  uninstall_ = UninstallState{};
  if (!folder) {
    uninstall_.error_message = msg("Vantir Online is not installed for this user.");
    uninstall_.error = english(uninstall_.error_message);
    overlay_ = Overlay::Uninstalled;
    return;
  }
  uninstall_.folder = path_to_utf8(*folder);
  overlay_ = Overlay::ConfirmUninstall;
}

void LauncherApp::start_uninstall() {
  try {
    // Thousands of files can take a while: the window keeps drawing meanwhile.
    // Not under a background run's feet: the window takes the data folder over first.
    uninstalling_ = std::async(std::launch::async,
                               [data = data_dir(), lock = lock_]() -> Result<UninstallReport> {
                                 if (Status taken = lock->take(data); !taken) {
                                   return taken.failure();
                                 }
                                 return uninstall_game(data);
                               });
    overlay_ = Overlay::Uninstalling;
  } catch (const std::exception& error) {
    uninstall_.error_message = msg("Cannot uninstall: {error}").text("error", error.what());
    uninstall_.error = english(uninstall_.error_message);
    overlay_ = Overlay::Uninstalled;
  }
}

void LauncherApp::collect_uninstall() {
  if (!uninstalling_.valid() ||
      uninstalling_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  const Result<UninstallReport> report = uninstalling_.get();
  if (report) {
    uninstall_.outcome_lines = uninstall_outcome(uninstall_.folder, *report);
    for (const Message& line : uninstall_.outcome_lines) {
      if (!uninstall_.outcome.empty()) uninstall_.outcome += '\n';
      uninstall_.outcome += english(line);
    }
  } else {
    uninstall_.error_message = msg("Cannot uninstall: {error}").text("error", report.error());
    uninstall_.error = english(uninstall_.error_message);
  }
  overlay_ = Overlay::Uninstalled;
}

void LauncherApp::act(ViewAction action, const LauncherState& snapshot, bool from_keys) {
  const Overlay was = overlay_;
  switch (action) {
    case ViewAction::None:
      return;
    case ViewAction::Retry:
      retry();
      break;
    case ViewAction::Install:
      restart_worker();
      break;
    case ViewAction::Browse:
      choose_install_folder(install, native_window);
      break;
    case ViewAction::Play:
      if (snapshot.phase == Phase::Ready && snapshot.game_exe) play(*snapshot.game_exe);
      break;
    case ViewAction::Pause:
      pause();
      break;
    case ViewAction::Resume:
      resume();
      break;
    case ViewAction::ToggleMenu:
      if (overlay_ == Overlay::Menu) {
        overlay_ = Overlay::None;
      } else {
        open_menu(snapshot);
      }
      break;
    case ViewAction::CloseOverlay:
      overlay_ = Overlay::None;
      break;
    case ViewAction::Repair:
      overlay_ = Overlay::None;
      // Only once the run has ended: one run at a time writes the game folder.
      if (run_has_ended(snapshot)) {
        state_->reset();
        begin_run(std::nullopt, true, /*repair=*/true);
      }
      break;
    case ViewAction::ToggleBackgroundUpdates: {
      // Registering asks the system's scheduler, which can take a moment: off the frame.
      const bool on = !menu_.background_updates;
      menu_.background_updates = on;
      auto apply = [state = state_, on] {
        if (Status set = set_update_in_background(data_dir(), on); !set) {
          state->write([&](LauncherState& s) { s.notice = set.error(); });
        }
      };
      try {
        std::thread(std::move(apply)).detach();
      } catch (const std::system_error&) {
        apply();
      }
      break;
    }
    case ViewAction::EditSpeedLimit:
      open_speed_limit();
      break;
    case ViewAction::SaveSpeedLimit:
      save_speed_limit();
      break;
    case ViewAction::OpenGameFolder:
      overlay_ = Overlay::None;
      if (game_folder_) show_folder(*game_folder_);
      break;
    case ViewAction::OpenLogFolder: {
      overlay_ = Overlay::None;
      const std::filesystem::path logs = data_dir() / "logs";
      std::error_code ignored;  // opening it says why, if it is still missing
      std::filesystem::create_directories(logs, ignored);
      show_folder(logs);
      break;
    }
    case ViewAction::AskUninstall:
      if (snapshot.phase != Phase::Restarting) ask_to_uninstall();
      break;
    case ViewAction::Uninstall:
      // A run that writes the game folder is stopped first; the removal starts once it ended.
      control_->stop();
      uninstall_after_run_ = true;
      overlay_ = Overlay::Uninstalling;
      break;
    case ViewAction::EditLanguage:
      overlay_ = Overlay::Language;
      break;
    case ViewAction::SaveLanguage:
      choose_language(language_choice_);
      break;
    case ViewAction::CloseWindow:
      request_close();
      break;
  }
  // The uninstall window has nothing else to show.
  if (uninstall_only_ && overlay_ == Overlay::None) request_close();
  // What opened a menu or dialog over the view (the Menu button) is where the keyboard comes
  // back to when it closes: otherwise nothing would be focused and Enter would go to the view's
  // default action.
  if (was == Overlay::None && overlay_ != Overlay::None) {
    overlay_opener_ = keyboard_focus.last_pressed();
  }
  if (from_keys && was != Overlay::None && overlay_ == Overlay::None) {
    keyboard_focus.focus_next_frame(overlay_opener_);
  }
  // A menu or dialog opened from the keyboard hands the focus to its first control.
  if (from_keys && overlay_ != Overlay::None && overlay_ != was) {
    keyboard_focus.focus_first_next_frame();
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
