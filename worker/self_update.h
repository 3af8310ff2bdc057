// Replacing the running launcher with the build the manifest publishes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/message.h"
#include "base/result.h"
#include "fetch/client.h"
#include "model/launcher_state.h"
#include "release/manifest.h"

namespace vantir {

// How long the old launcher waits for the new one to show its first frame.
inline constexpr std::chrono::seconds kHandoverTimeout{20};

// Downloads the published launcher beside the running one as "<name>.new", sets the running
// file aside as "<name>.old" (once a hand-over to this process is complete), moves the new one
// into place, starts it and waits (phase Restarting) until it reports its first frame. Success
// means the new launcher shows its window and this one may close. When it cannot be started,
// ends or stays silent, the old launcher is put back and the phase is Checking again: the player
// always keeps a launcher that starts.
Status update_launcher(const LauncherBuild& launcher, UpdateClient& client, std::string_view base,
                       SharedState& state);

// The swap alone: running -> "<name>.old", "<name>.new" -> running; when the second rename
// fails, the old launcher is put back. Error: "cannot replace the launcher: {error}".
Status swap_launcher_files(const std::filesystem::path& running);

// Puts "<name>.old" back in the place of `running`, replacing what is there.
Status restore_previous_launcher(const std::filesystem::path& running);

// For a launcher whose window could not start: when the previous launcher is still beside it,
// that one takes its place again, so the next start has a launcher that worked.
void restore_previous_launcher_after_failed_start();

// Deletes the launcher that the last self-update set aside. A launcher that is still exiting
// keeps its file locked on Windows, so with `patience` it is tried again for that long. Nothing
// is deleted while a hand-over to this process is not complete, nor ever by a build for a
// package manager.
void remove_previous_launcher(std::chrono::milliseconds patience = {});

// Takes the channel of a launcher that started this one and waits for its window
// (platform::take_handover), and says whether there is one. Until complete_handover, the launcher
// it set aside stays: no clean-up removes it and a self-update of this process waits before it
// replaces it. Call once, early in main, before any thread starts.
bool begin_handover();

// This launcher's window shows: tells the waiting launcher (if any) that it may exit, and
// removes the launcher it set aside, which is no longer needed as a fallback.
void complete_handover();

// The notice shown when the self-update failed with `failure`.
Message launcher_update_notice(std::string_view failure);

}  // namespace vantir
