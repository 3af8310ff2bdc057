// Phase texts and the locked operations of the shared state.
#include "model/launcher_state.h"

#include <array>

#include "model/language.h"

namespace vantir {
namespace {

struct PhaseTexts {
  std::string_view name;
  std::string_view heading;
};

constexpr std::array<PhaseTexts, 6> kPhaseTexts{{
    {"Checking", text_id("Checking for updates")},
    {"Downloading", text_id("Downloading update")},
    {"Ready", text_id("Ready to play")},
    {"Failed", text_id("Update failed")},
    {"Restarting", text_id("Restarting the launcher")},
    {"ChooseInstallLocation", text_id("Choose where to install")},
}};

}  // namespace

std::string_view phase_heading(Phase phase) {
  return kPhaseTexts.at(static_cast<size_t>(phase)).heading;
}

std::string_view status_heading(Phase phase, RunKind kind, bool paused) {
  const bool busy = phase == Phase::Checking || phase == Phase::Downloading;
  if (phase == Phase::Downloading && paused) return text_id("Paused");
  if (busy && kind == RunKind::Repair) return text_id("Repairing");
  // Checking an install's first files is still "Checking"; the download is the install.
  if (phase == Phase::Downloading && kind == RunKind::Install) return text_id("Installing");
  return phase_heading(phase);
}

std::string_view phase_name(Phase phase) {
  return kPhaseTexts.at(static_cast<size_t>(phase)).name;
}

void set_status(LauncherState& state, Message message) {
  state.status = english(message);
  state.status_message = std::move(message);
}

void set_notice(LauncherState& state, Message message) {
  state.notice = english(message);
  state.notice_message = std::move(message);
}

std::string shown_status(const LauncherState& state) {
  return shown_text(state.status, state.status_message);
}

std::string shown_notice(const LauncherState& state) {
  return shown_text(state.notice, state.notice_message);
}

const std::vector<std::string>& shown_patch_notes(const LauncherState& state) {
  for (const auto& [tag, lines] : state.news_by_language) {
    if (match_language(tag) == &current_language()) return lines;
  }
  return state.patch_notes;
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
