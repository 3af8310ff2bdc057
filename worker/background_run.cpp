// The background run: the window's update run without the window, the questions or the
// self-update, held to the lowest priority and to whatever a window asks of it.
#include "worker/background_run.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "fetch/transfer_control.h"
#include "model/data_locations.h"
#include "platform/background_priority.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/run_lock.h"
#include "release/build_kind.h"
#include "release/local_records.h"
#include "worker/background_registration.h"
#include "worker/data_folder_lock.h"
#include "worker/shortcuts.h"
#include "worker/update_worker.h"

namespace vantir {
namespace fs = std::filesystem;

namespace {

// How often the run looks for a window's stop request, and how long it then has to end by
// itself before the process ends under it (its part files and records are safe either way:
// each is written whole or continued later).
constexpr std::chrono::milliseconds kStopPoll{150};
constexpr std::chrono::milliseconds kStopGrace{2500};

// Watches for a window's stop request while the run goes on.
class StopWatch {
 public:
  StopWatch(fs::path data_dir, std::shared_ptr<TransferControl> control, const RunLog& log)
      : data_dir_(std::move(data_dir)), control_(std::move(control)), log_(log) {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // Without a watcher the window waits for the run's end, then says so.
    }
  }
  ~StopWatch() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  void watch() {
    while (!done_.load()) {
      if (stop_requested(data_dir_)) {
        log_.write("background run: a window asked it to stop");
        control_->stop();
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kStopPoll);
        }
        if (!done_.load()) {
          // Hashing or a local copy does not stop for the control; the window must not wait.
          log_.write("background run: ended at once for the window");
          std::_Exit(static_cast<int>(BackgroundOutcome::done));
        }
        return;
      }
      std::this_thread::sleep_for(kStopPoll);
    }
  }

  fs::path data_dir_;
  std::shared_ptr<TransferControl> control_;
  const RunLog& log_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

BackgroundOutcome run_in_background() {
  const fs::path data = data_dir();
  // A player who never installed has nothing to keep up to date; one who turned it off asked
  // for nothing.
  if (!load_install_config(data)) return BackgroundOutcome::done;
  const LauncherSettings settings = load_launcher_settings(data);
  if (!settings.update_in_background) return BackgroundOutcome::done;

  const RunLog log(data);
  auto locked = platform::try_lock_run(data / kRunLockFile);
  if (!locked) {
    log.write("background run: " + locked.error());
    return BackgroundOutcome::failed;
  }
  if (!locked->has_value()) {
    log.write("background run: another run holds the data folder");
    return BackgroundOutcome::done;
  }
  // A request left by a window that has gone is no request to this run.
  clear_stop_request(data);
  // Before any thread: threads take the priority of the one that starts them.
  if (Status lowered = platform::enter_background_priority(); !lowered) {
    log.write("background run: " + lowered.error());
  }

  auto control = std::make_shared<TransferControl>();
  control->set_max_rate(settings.max_download_rate);
  RunOptions options;
  options.background = true;
  options.allow_self_update = false;
  options.create_shortcuts = false;
  options.offer_kept_release = false;
  options.control = control;
  options.preload = true;
  SharedState state;
  {
    const StopWatch watch(data, control, log);
    run_worker(state, std::nullopt, options);
  }
  const LauncherState end = state.snapshot();
  if (end.phase == Phase::Failed && end.status == kGameRunningText) {
    log.write("background run: the game is running; what was fetched waits in part files");
    return BackgroundOutcome::done;
  }
  if (end.phase == Phase::Failed && end.status == kDownloadStoppedText) {
    return BackgroundOutcome::done;
  }
  return end.phase == Phase::Failed ? BackgroundOutcome::failed : BackgroundOutcome::done;
}

fs::path background_launcher(const fs::path& game_dir) {
  const fs::path installed = installed_launcher(game_dir);
  if (self_update_built_in()) {
    if (const auto info = platform::file_info(installed); info && info->regular) return installed;
  }
  auto running = platform::running_executable();
  return running ? *running : installed;
}

void keep_background_registration(const fs::path& data_dir, const fs::path& game_dir,
                                  const RunLog& log) {
  if (!load_launcher_settings(data_dir).update_in_background) return;
  const fs::path launcher = background_launcher(game_dir);
  if (background_run_registered_for(launcher)) return;
  if (auto registered = register_background_run(launcher); !registered) {
    log.write("background update not registered: " + registered.error());
  } else {
    log.write(std::string("background update registered (") +
              (*registered == BackgroundRegistration::systemd_timer     ? "systemd timer"
               : *registered == BackgroundRegistration::autostart_entry ? "autostart entry"
                                                                        : "scheduled task") +
              ")");
  }
}

Status set_update_in_background(const fs::path& data_dir, bool on) {
  LauncherSettings settings = load_launcher_settings(data_dir);
  settings.update_in_background = on;
  if (Status saved = save_launcher_settings(data_dir, settings); !saved) {
    return fail("Cannot keep the setting: " + saved.error());
  }
  if (!on) {
    if (Status removed = unregister_background_run(); !removed) {
      return fail("Cannot turn off the background update: " + removed.error());
    }
    return {};
  }
  const std::optional<fs::path> game_dir = load_install_config(data_dir);
  if (!game_dir) return {};
  if (auto registered = register_background_run(background_launcher(*game_dir)); !registered) {
    return fail("Cannot turn on the background update: " + registered.error());
  }
  return {};
}

}  // namespace vantir
