// The state shared by the update worker and the window, behind its one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace vantir {

enum class Phase : uint8_t {
  Checking = 0,
  Downloading = 1,
  Ready = 2,
  Failed = 3,
  Restarting = 4,
  ChooseInstallLocation = 5,
};

// What a run does to the game: brings it up to date, installs it for the first time, or
// repairs it (every file hashed again).
enum class RunKind : uint8_t {
  Update = 0,
  Install = 1,
  Repair = 2,
};

// The heading shown for a phase ("Checking for updates", ...).
std::string_view phase_heading(Phase phase);
// The heading the window shows: the phase's, unless the run says more of what is happening
// ("Installing", "Repairing", "Paused").
std::string_view status_heading(Phase phase, RunKind kind, bool paused);
// The variant's own name ("Checking", "ChooseInstallLocation", ...), for logs and tools.
std::string_view phase_name(Phase phase);

inline constexpr std::string_view kInitialStatus = text_id("Checking for updates\u2026");

// A default-constructed LauncherState is the initial value every reset restores.
struct LauncherState {
  Phase phase = Phase::Checking;
  std::string status{kInitialStatus};
  std::string game_version;
  std::vector<std::string> patch_notes;
  // The manifest's news in other languages, by tag; set with patch_notes.
  std::map<std::string, std::vector<std::string>> news_by_language;
  std::string notice;
  std::optional<std::filesystem::path> game_exe;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t required_bytes = 0;
  // Downloading, held by the player: the status reads "Paused" and the button "Resume".
  bool paused = false;
  // Set by the run once it knows.
  RunKind kind = RunKind::Update;
  // Set with Restarting once the new launcher shows its window: then this one closes. Until
  // then Restarting only means that the new launcher is being started and waited for.
  bool handed_over = false;
  // Set with Ready when the update server was out of reach and the release kept by an earlier
  // run is offered instead: the window then offers Retry beside Play.
  bool offline = false;
  // Set with Failed when Play could not start the game: the update itself went well, so the
  // heading says what did fail.
  bool game_start_failed = false;
  // Ready, while the next release is pre-loaded into the staging folder: its version and how far
  // (bytes that cross the network, and those already staged). Empty when none is.
  std::string preload_version;
  uint64_t preload_done = 0;
  uint64_t preload_total = 0;
  // What `status` and `notice` say, as messages the window shows in the player's language.
  // Empty, or no longer saying the same as the English text beside it: that text is shown.
  Message status_message{std::string(kInitialStatus), {}, {}};
  Message notice_message;

  bool operator==(const LauncherState&) const = default;
};

// Sets `status` to the message's English text and keeps the message for the window.
void set_status(LauncherState& state, Message message);
void set_notice(LauncherState& state, Message message);
// The status and the notice in the window's language (model/language.h).
std::string shown_status(const LauncherState& state);
std::string shown_notice(const LauncherState& state);
// The news in the window's language where the studio wrote them in it, else the plain news.
const std::vector<std::string>& shown_patch_notes(const LauncherState& state);

// The player's answer to "where to install", handed to a new worker run.
struct InstallChoice {
  std::filesystem::path game_dir;
  bool desktop_shortcut = true;
  bool start_menu_shortcut = true;
};

// The one LauncherState behind its lock. A holder that fails (throws) inside a critical
// section makes the state unusable, as a poisoned lock would: from then on snapshots give the
// initial value, writes and resets are skipped, and nothing stops.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // A copy of every field, or the initial value when the state is unusable.
  LauncherState snapshot() const;

  // Overwrites the record with its initial value; skipped when unusable.
  void reset();

  // Runs `assign` on the record under the lock; dropped when unusable. `assign` should only
  // copy or assign fields: it must not block, and if it throws the state becomes unusable.
  template <class F>
  void write(F&& assign) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
      assign(state_);
    } catch (...) {
      poisoned_ = true;
    }
  }

  bool usable() const;

 private:
  mutable std::mutex mutex_;
  LauncherState state_;
  mutable bool poisoned_ = false;
};

using SharedStatePtr = std::shared_ptr<SharedState>;

}  // namespace vantir
