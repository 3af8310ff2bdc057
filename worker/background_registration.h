// The system starts the launcher's background run for the player: a systemd user timer (or, where
// no user manager answers, an XDG autostart entry) on Linux, a Task Scheduler task on Windows.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace vantir {

// How the background run was registered.
enum class BackgroundRegistration {
  systemd_timer,    // at log-in and every few hours, with a random delay
  autostart_entry,  // at log-in only
  scheduled_task,   // at log-on and every few hours, with a random delay
};

// The option the system starts the launcher with.
inline constexpr const char* kBackgroundOption = "--background";

// Registers `launcher --background` with the system, replacing an earlier registration (a
// launcher that moved is registered at its new place). Nothing system-wide: only the player's
// own configuration.
Result<BackgroundRegistration> register_background_run(const std::filesystem::path& launcher);

// Removes every registration register_background_run may have made; one that is not there
// counts as removed.
Status unregister_background_run();

// Whether the system starts the background run of exactly this launcher (false too when it is
// registered for a launcher elsewhere: a launcher that moved registers again).
bool background_run_registered_for(const std::filesystem::path& launcher);

// The files of the Linux registrations, written as they are registered. The launcher path must
// be absolute and valid UTF-8 without control characters.
Result<std::string> systemd_service_text(const std::filesystem::path& launcher);
std::string systemd_timer_text();
Result<std::string> autostart_entry_text(const std::filesystem::path& launcher);

// Their file names.
inline constexpr const char* kSystemdServiceName = "vantir-online-update.service";
inline constexpr const char* kSystemdTimerName = "vantir-online-update.timer";
inline constexpr const char* kAutostartName = "online.vantir.Launcher.Background.desktop";
// The Windows task's name, in the scheduler's root folder.
inline constexpr const wchar_t* kScheduledTaskName = L"Vantir Online background update";

}  // namespace vantir
