// One update run on a background thread, and the operations that start runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/launcher_state.h"
#include "release/build_kind.h"
#include "fetch/transfer_control.h"
#include "worker/data_folder_lock.h"

namespace vantir {

// The longest the manifest's request may stay silent, waiting for its answer or its next bytes.
// A healthy server answers the small manifest at once; one that took the connection and then
// says nothing (an overloaded host, a broken proxy) must not hold the player back from the game
// they have for the read time-out's full minute. Kept below the connect time-out, so waiting for
// an answer never takes longer than waiting for a connection.
inline constexpr std::chrono::milliseconds kManifestWait{10000};

struct RunOptions {
  // A build for a package manager leaves that to the package manager; the command-line front
  // end never replaces itself.
  bool allow_self_update = self_update_built_in();
  // The command-line front end's --install hands over the folder exactly as given.
  bool create_shortcuts = true;
  // Hash every file again instead of trusting the verified cache (vantirctl update --repair).
  bool repair = false;
  // Extra trusted roots in PEM beside the built-in set, for a server with a private authority.
  std::string extra_roots_pem;
  // Hears every status line of the download phase as it is published, on the worker's thread.
  std::function<void(const std::string& line)> on_status;
  // Release public-key lines the run trusts; none: the keys this program was built with.
  std::optional<std::string> release_keys;
  // The player's pause and speed limit for the download, shared with the window.
  std::shared_ptr<TransferControl> control;
  // When the update server gives no manifest (out of reach, silent, a server error, a body that
  // is no release), end in Ready with the release the last successful run kept, if its files
  // are all intact. The command-line front end reports the failure.
  bool offer_kept_release = true;
  std::chrono::milliseconds manifest_wait = kManifestWait;
  // A run nobody watches (VantirLauncher --background): while the game runs it still fetches
  // into part files, where the window refuses to begin.
  bool background = false;
  // The window's hold on the data folder, taken before the run reads any record; none: the run
  // takes no lock (the command-line front end).
  std::shared_ptr<DataFolderLock> lock;
  // Registers the background run once the game folder is settled, when the player's setting
  // asks for it (the window; never a screenshot or the command-line front end).
  bool keep_background_registration = false;
  // Once Ready, fetch the release the manifest pre-loads into the staging folder (the window
  // and the background run; never a screenshot or the command-line front end).
  bool preload = false;
};

// The whole run: manifest, self-update, install hand-off, verification, download, Ready.
// Returns a failure text for the player, which the thread entry turns into Failed.
Status run_update(SharedState& state, std::optional<InstallChoice> choice,
                  const RunOptions& options = {});

// The thread entry: runs run_update and turns its failure into Failed in one locked write.
void run_worker(SharedState& state, std::optional<InstallChoice> choice,
                const RunOptions& options = {});

// Deletes the launcher that the last self-update set aside, then runs run_update on a detached
// thread; if no thread can be made, the state is left in Failed with the reason. The run that
// starts with the window keeps that launcher (`remove_previous` false): until the window has
// shown its first frame it is what a failed start falls back to.
void start_worker(SharedStatePtr state, std::optional<InstallChoice> choice,
                  RunOptions options = {}, bool remove_previous = true);

// The player's answer from the install field: the text without Unicode white space at either
// end, taken as a path, and the two shortcut choices.
InstallChoice make_install_choice(std::string_view install_text, bool desktop_shortcut,
                                  bool start_menu_shortcut);

}  // namespace vantir
