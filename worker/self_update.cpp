// Launcher self-update: download beside the running program, swap, start the new one.
#include "worker/self_update.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "fetch/transfers.h"
#include "model/language.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "release/build_kind.h"

namespace vantir {
namespace {

std::filesystem::path with_extension(std::filesystem::path path, const char* extension) {
  path.replace_extension(extension);
  return path;
}

// Who may touch "<name>.old". Until a launcher that a hand-over started has reported its window,
// that file is what the waiting launcher puts back if the report never comes; once this process
// has begun to set itself aside, it is its own fallback. The clean-up of the previous launcher,
// which may run late on another thread, leaves it alone in both cases.
std::mutex g_set_aside_mutex;
std::condition_variable g_handover_reported;
bool g_handover_pending = false;
bool g_setting_aside = false;

}  // namespace

Status swap_launcher_files(const std::filesystem::path& running) {
  const auto new_program = with_extension(running, "new");
  const auto old_program = with_extension(running, "old");
  std::error_code ignored;
  std::filesystem::remove(old_program, ignored);
  if (auto moved = platform::rename_replace(running, old_program); !moved) {
    return fail("cannot replace the launcher: " + moved.error());
  }
  if (auto moved = platform::rename_replace(new_program, running); !moved) {
    (void)platform::rename_replace(old_program, running);
    return fail("cannot replace the launcher: " + moved.error());
  }
  return {};
}

Status update_launcher(const LauncherBuild& launcher, UpdateClient& client, std::string_view base,
                       SharedState& state) {
  auto running = platform::running_executable();
  if (!running) return running.failure();

  Message status =
      msg("Updating the launcher to {version}\u2026").text("version", launcher.version);
  state.write([&](LauncherState& s) { set_status(s, std::move(status)); });

  const auto new_program = with_extension(*running, "new");
  const std::string url = launcher_url(base, launcher);  // with the digest query
  // Executable before it is swapped in, so the restart can start it.
  if (auto downloaded = download_file(client, url, new_program, launcher.sha256,
                                      client.settings().max_launcher_bytes, state,
                                      /*count_progress=*/false, /*executable=*/true);
      !downloaded) {
    return downloaded;
  }
  {
    std::unique_lock lock(g_set_aside_mutex);
    // The swap replaces "<name>.old", which is still the way back of the launcher that started
    // this one until the hand-over is over. That launcher gives up after the same time.
    if (!g_handover_reported.wait_for(lock, kHandoverTimeout, [] { return !g_handover_pending; })) {
      return fail("cannot replace the launcher: it has not finished starting");
    }
    g_setting_aside = true;
  }
  if (auto swapped = swap_launcher_files(*running); !swapped) return swapped;

  state.write([](LauncherState& s) { s.phase = Phase::Restarting; });
  platform::SpawnOptions options;
  options.program = *running;
  const auto handed = platform::spawn_awaiting_ready(options, kHandoverTimeout);
  if (handed && *handed == platform::Handover::Ready) return {};

  // A new launcher that is damaged, blocked, crashing or hanging must not cost the player the
  // launcher that works: it goes back in place and this one carries on.
  std::string reason = handed ? "the new launcher did not start; please try again later"
                              : "cannot restart the launcher: " + handed.error();
  if (auto restored = restore_previous_launcher(*running); !restored) {
    reason += "; cannot put the previous launcher back: " + restored.error();
  }
  state.write([](LauncherState& s) { s.phase = Phase::Checking; });
  return fail(reason);
}

Status restore_previous_launcher(const std::filesystem::path& running) {
  return platform::rename_replace(with_extension(running, "old"), running);
}

void restore_previous_launcher_after_failed_start() {
  // A package manager's folder: this build set nothing aside there and touches nothing in it.
  if (!self_update_built_in()) return;
  auto running = platform::running_executable();
  if (!running) return;
  const auto previous = with_extension(*running, "old");
  const auto info = platform::file_info(previous);
  if (!info || info->directory) return;
  (void)restore_previous_launcher(*running);
}

void remove_previous_launcher(std::chrono::milliseconds patience) {
  if (!self_update_built_in()) return;
  auto running = platform::running_executable();
  if (!running) return;
  const auto previous = with_extension(*running, "old");
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::error_code error;
    {
      const std::lock_guard lock(g_set_aside_mutex);
      if (g_setting_aside || g_handover_pending) return;
      std::filesystem::remove(previous, error);
    }
    if (!error || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool begin_handover() {
  const bool awaited = platform::take_handover();
  if (awaited) {
    const std::lock_guard lock(g_set_aside_mutex);
    g_handover_pending = true;
  }
  return awaited;
}

void complete_handover() {
  platform::announce_ready();
  {
    const std::lock_guard lock(g_set_aside_mutex);
    g_handover_pending = false;
  }
  g_handover_reported.notify_all();
  // The old process still holds its file for a moment after it has been told, so the deletion
  // is retried for a while off the calling thread.
  try {
    std::thread([] { remove_previous_launcher(std::chrono::seconds(10)); }).detach();
  } catch (const std::exception&) {
    remove_previous_launcher();
  }
}

Message launcher_update_notice(std::string_view failure) {
  auto running = platform::running_executable();
  if (running) {
    for (const auto& component : *running) {
      // macOS runs quarantined apps from a read-only translocated copy that cannot be replaced.
      if (component == "AppTranslocation") {
        return msg(
            "Launcher update skipped: move Vantir Online to your Applications folder and "
            "open it from there.");
      }
    }
  }
  return msg("Launcher update skipped: {reason}").text("reason", std::string(failure));
}

}  // namespace vantir
