// LauncherApp: the object the window shell drives once per frame, and the operations that
// start update runs from the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/appearance.h"
#include "app/sample_states.h"
#include "model/launcher_state.h"
#include "model/transfer_rate.h"
#include "ui/keyboard_focus.h"
#include "ui/view_state.h"
#include "fetch/transfer_control.h"
#include "worker/data_folder_lock.h"
#include "worker/uninstall.h"

struct GLFWwindow;

namespace vantir {

// A picture read back from the window: 8-bit RGBA rows from the top, in physical pixels.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// What the shell hands a frame besides the toolkit's own input.
struct FrameInput {
  double time = 0.0;  // seconds since the window opened
  GLFWwindow* window = nullptr;
  // The picture asked for by an earlier frame's screenshot command, once it has been taken.
  std::optional<RgbaImage> screenshot;
  // Focus keys pressed since the last frame, in order.
  std::vector<KeyPress> keys;
};

// What a frame asks of the shell.
struct ShellCommands {
  bool close = false;
  bool screenshot = false;
  bool repaint_now = false;
  std::chrono::milliseconds repaint_after{100};
};

class LauncherApp {
 public:
  LauncherApp(SharedStatePtr state, std::string install_dir_text);

  // One frame: snapshot, phase reactions, the view, the repaint timer, the screenshot step.
  void update(const FrameInput& input, ShellCommands& commands);

  // The run started with the window (normal mode and live screenshot runs).
  void start_first_run();
  // Install: a new run with the player's choice from the install fields.
  void restart_worker();
  // Retry: back to the initial state and a new run without a choice.
  void retry();
  // Screenshot mode: the sample's open menu or dialog and its download rate.
  void show_sample(const SampleScene& scene);
  // The --uninstall window: the confirmation at once, no update run, and the window closes
  // when the player cancels.
  void ask_to_uninstall_only();
  // Applies the player's settings record (the speed limit) to every run of this window.
  void load_settings();
  // Pause and Resume of the download in progress.
  void pause();
  void resume();
  // Play: starts the game and closes the window, or shows why it could not start.
  void play(const std::filesystem::path& game_exe);
  // Asks the shell to close the window at the end of this frame (the game has started).
  void request_close() { close_requested_ = true; }

  const SharedStatePtr& state() const { return state_; }
  // The pause and speed limit that every run of this window obeys.
  const std::shared_ptr<TransferControl>& control() const { return control_; }
  Overlay overlay() const { return overlay_; }
  // The rate text the last frame showed.
  const std::string& shown_rate() const { return rate_text_; }

  std::optional<Texture> key_art;
  InstallFields install;
  SpeedLimitFields speed_limit;
  KeyboardFocus keyboard_focus;
  std::optional<std::string> screenshot_path;
  // A language asked for on the command line ("de", "pt_BR"), before the setting and the
  // system's; read by load_settings.
  std::optional<std::string> language_override;
  uint32_t frames_counted = 0;
  bool wait_for_settle = false;
  bool auto_install = false;
  // The native window of this frame: the owner of dialogs such as the folder picker.
  GLFWwindow* native_window = nullptr;

 private:
  void choose_language(const std::string& tag);
  void begin_run(std::optional<InstallChoice> choice, bool remove_previous = true,
                 bool repair = false);
  static bool run_has_ended(const LauncherState& snapshot);
  void open_menu(const LauncherState& snapshot);
  void open_speed_limit();
  void save_speed_limit();
  void show_folder(const std::filesystem::path& folder);
  void ask_to_uninstall();
  void start_uninstall();
  // Once the removal has ended: what was removed and kept, or why it failed.
  void collect_uninstall();
  // Whether the button reads Resume: the player's last wish until the run has followed it.
  bool shows_paused(const LauncherState& snapshot);
  // The rate and time left under the progress bar, from this frame's figures.
  const std::string& rate_text(const LauncherState& snapshot, bool paused, double time);
  // Carries out what the player asked for in the view.
  void act(ViewAction action, const LauncherState& snapshot, bool from_keys);
  void screenshot_step(const FrameInput& input, const LauncherState& snapshot,
                       ShellCommands& commands);

  SharedStatePtr state_;
  std::shared_ptr<TransferControl> control_ = std::make_shared<TransferControl>();
  // The data folder's run lock, held from the first run until the window closes.
  std::shared_ptr<DataFolderLock> lock_ = std::make_shared<DataFolderLock>();
  std::optional<bool> pause_wish_;
  RateMeter rate_meter_;
  std::optional<double> sample_rate_;  // in place of the meter's
  std::string rate_text_;
  double rate_text_time_ = 0.0;
  Overlay overlay_ = Overlay::None;
  // The control whose press opened the current overlay; the focus returns to it.
  KeyboardFocus::Id overlay_opener_ = 0;
  MenuState menu_;
  // The language picked in the list this frame, for act().
  std::string language_choice_;
  UninstallState uninstall_;
  // The install record's game folder, read when the menu opens.
  std::optional<std::filesystem::path> game_folder_;
  bool uninstall_only_ = false;
  // The player confirmed the uninstall; it starts once no run holds the control.
  bool uninstall_after_run_ = false;
  std::future<Result<UninstallReport>> uninstalling_;
  bool close_requested_ = false;
  // The run started with the window still has to say that the window shows.
  bool announce_when_shown_ = false;
  uint32_t frames_begun_ = 0;
};

}  // namespace vantir
