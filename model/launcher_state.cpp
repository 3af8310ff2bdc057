// Phase texts and the locked operations of the shared state.
#include "model/launcher_state.h"

#include <array>

namespace vantir {
namespace {

struct PhaseTexts {
  std::string_view name;
  std::string_view heading;
};

constexpr std::array<PhaseTexts, 6> kPhaseTexts{{
    {"Checking", "Checking for updates"},
    {"Downloading", "Downloading update"},
    {"Ready", "Ready to play"},
    {"Failed", "Update failed"},
    {"Restarting", "Restarting the launcher"},
    {"ChooseInstallLocation", "Choose where to install"},
}};

}  // namespace

std::string_view phase_heading(Phase phase) {
  return kPhaseTexts.at(static_cast<size_t>(phase)).heading;
}

std::string_view status_heading(Phase phase, RunKind kind, bool paused) {
  const bool busy = phase == Phase::Checking || phase == Phase::Downloading;
  if (phase == Phase::Downloading && paused) return "Paused";
  if (busy && kind == RunKind::Repair) return "Repairing";
  // Checking an install's first files is still "Checking"; the download is the install.
  if (phase == Phase::Downloading && kind == RunKind::Install) return "Installing";
  return phase_heading(phase);
}

std::string_view phase_name(Phase phase) {
  return kPhaseTexts.at(static_cast<size_t>(phase)).name;
}

LauncherState SharedState::snapshot() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return LauncherState{};
  try {
    return state_;
  } catch (...) {
    poisoned_ = true;
  }
  return LauncherState{};
}

void SharedState::reset() {
  write([](LauncherState& state) { state = LauncherState{}; });
}

bool SharedState::usable() const {
  std::lock_guard lock(mutex_);
  return !poisoned_;
}

}  // namespace vantir
