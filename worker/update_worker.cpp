// The update run: manifest, self-update, install hand-off, verification, download, Ready; and
// the operations that start runs on their own threads.
#include "worker/update_worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "fetch/client.h"
#include "fetch/staging.h"
#include "run/download.h"
#include "model/data_locations.h"
#include "model/language.h"
#include "model/run_log.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/running_program.h"
#include "platform/sha256.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/release_signing.h"
#include "run/preload.h"
#include "run/verify.h"
#include "worker/background_run.h"
#include "worker/install.h"
#include "worker/self_update.h"
#include "worker/uninstall.h"

namespace vantir {

namespace {

// kGameRunningText, written out so that the catalogs find it.
Failure game_running_failure() {
  return fail(msg("Vantir Online is running. Close the game, then press Retry to update it."));
}

bool is_client_error(int status) {
  return status >= 400 && status <= 499;
}

// "1.25 s": the run's timing in the log.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
  return text;
}

int64_t seconds_since_1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A launcher built with release keys reads no manifest that the studio has not signed: the
// statement must name these exact bytes, carry a trusted key's signature, be no older than the
// newest release this data folder accepted, and not have expired. Everything the manifest then
// names (news, the launcher, game files) is held to it by digest.
Result<std::vector<ReleaseKey>> release_keys(const RunOptions& options) {
  return parse_public_keys(options.release_keys ? *options.release_keys : builtin_release_keys());
}

std::string sha256_hex(std::string_view bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish_hex();
}

// Returns the statement that signed the manifest, or nothing for an unsigned build. `refused`
// tells a release this launcher will not accept from a server that gave no statement at all
// (out of reach, or a body that is no statement, as a captive portal's page is).
Result<std::string> check_release_signature(UpdateClient& client, const std::string& base,
                                            std::string_view manifest,
                                            const std::filesystem::path& data,
                                            const RunOptions& options, bool& refused) {
  refused = true;
  auto keys = release_keys(options);
  if (!keys) {
    return fail(msg("Bad update information: the launcher's release keys are damaged ({error})")
                    .text("error", keys.error()));
  }
  // An unsigned build trusts the server, as before.
  if (keys->empty()) return std::string();

  const std::string digest = sha256_hex(manifest);
  std::string statement;
  {
    auto response = client.get(base + statement_path(digest), options.manifest_wait);
    if (!response) {
      refused = is_client_error(client.failed_status());
      return fail(msg("Bad update information: the release is not signed ({error})")
                      .text("error", response.error()));
    }
    auto body = read_body(*response, kStatementBodyLimit, "the release signature");
    if (!body) {
      refused = false;
      return fail(msg("Bad update information: {error}").text("error", body.error()));
    }
    statement = std::move(*body);
  }
  if (!parse_release_statement(statement)) refused = false;
  const std::optional<uint64_t> highest = load_release_sequence(data);
  auto accepted = check_release(digest, statement, *keys, highest, seconds_since_1970());
  if (!accepted)
    return fail(msg("Bad update information: {error}").text("error", accepted.error()));
  // Not fatal: a data folder that cannot be written protects nothing anyway.
  if (!highest || accepted->sequence > *highest) {
    (void)save_release_sequence(data, accepted->sequence);
  }
  return statement;
}

// "Repaired 2 files. Vantir Online 0.2.1 is ready.", or that nothing needed it.
Message repaired_message(size_t files, const std::string& version) {
  if (files == 0) {
    return msg("Every file is intact. Vantir Online {version} is ready.").text("version", version);
  }
  return msg_plural("Repaired {count} file. Vantir Online {version} is ready.",
                    "Repaired {count} files. Vantir Online {version} is ready.", "count", files)
      .text("version", version);
}

// Names the damaged files: the first, and how many more.
Message damaged_message(const std::string& version, const std::vector<FileEntry>& files,
                        const std::string& why) {
  if (files.size() == 1) {
    return msg("Vantir Online {version} is damaged ({path}) and only the update server can "
               "repair it. {error}")
        .text("version", version)
        .text("path", files.front().path)
        .text("error", why);
  }
  return msg_plural(
             "Vantir Online {version} is damaged ({path} and {count} more file) and only "
             "the update server can repair it. {error}",
             "Vantir Online {version} is damaged ({path} and {count} more files) and only "
             "the update server can repair it. {error}",
             "count", files.size() - 1)
      .text("version", version)
      .text("path", files.front().path)
      .text("error", why);
}

// Without the update server the player may still play the release that the last successful
// run verified, as long as every one of its files is intact. False when there is no such
// release; the run then fails as it would have without one. When its files are damaged, only
// the server can mend them: the failure says so before `why` the server could not help.
Result<bool> offer_kept_release(const std::filesystem::path& data, SharedState& state,
                                const RunOptions& options, const std::string& why) {
  const std::optional<KeptRelease> kept = load_kept_release(data);
  if (!kept) return false;
  auto keys = release_keys(options);
  if (!keys) return false;
  if (!keys->empty()) {
    // Signature and digest only: the release was accepted when it was kept and nothing new is
    // accepted here, so its sequence and expiry are not judged again.
    if (!check_release(sha256_hex(kept->manifest), kept->statement, *keys, std::nullopt,
                       std::numeric_limits<int64_t>::min())) {
      return false;
    }
  }
  auto manifest = parse_manifest(kept->manifest);
  if (!manifest) return false;
  auto selected = select_platform_build(*manifest);
  if (!selected) return false;
  const PlatformBuild& build = selected.value();
  if (!is_safe_relative_path(build.launch)) return false;
  const std::optional<std::filesystem::path> game_dir = load_install_config(data);
  if (!game_dir) return false;

  VerifiedCache cache = load_verified_cache(data);
  auto missing = verify_files(*game_dir, build.files, cache, state);
  if (!missing) return false;
  if (!missing->empty()) {
    state.write([&](LauncherState& s) {
      s.game_version = manifest->version;
      s.patch_notes = manifest->news;
      s.news_by_language = manifest->news_by_language;
    });
    return fail(damaged_message(manifest->version, *missing, why));
  }
  save_verified_cache(data, cache);

  Message status = msg("Vantir Online {version} is ready.").text("version", manifest->version);
  Message notice =
      msg("Could not check for updates; you can play the version you have ({version}).")
          .text("version", manifest->version);
  auto game_exe = target_path(*game_dir, build.launch);
  state.write([&](LauncherState& s) {
    s.phase = Phase::Ready;
    set_status(s, std::move(status));
    s.game_version = manifest->version;
    s.patch_notes = manifest->news;
    s.news_by_language = manifest->news_by_language;
    set_notice(s, std::move(notice));
    s.game_exe = std::move(game_exe);
    s.offline = true;
  });
  return true;
}

// Whether the game's program runs, asked before files are moved into place. Looked up at most
// once a second (a release has thousands of files, and the lookup reads every process), and once
// seen running, running for the rest of the run: it does not restart between two files.
class GameWatch {
 public:
  explicit GameWatch(std::filesystem::path program) : program_(std::move(program)) {}

  bool running() {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!seen_ && (!checked_ || now - *checked_ >= std::chrono::seconds(1))) {
      seen_ = platform::program_is_running(program_);
      checked_ = now;
    }
    return seen_;
  }

 private:
  std::filesystem::path program_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> checked_;
  bool seen_ = false;
};

}  // namespace

// A download that failed because the server's copy of a file changed: the manifest it had read
// and the failure.
struct ChangedUnder {
  std::string manifest;
  std::string failure;
};

// `rereads`: how many more times a release that changes under the download is read again.
static Status run_update_reading(SharedState& state, std::optional<InstallChoice> choice,
                                 const RunOptions& options, int rereads,
                                 const std::optional<ChangedUnder>& changed = std::nullopt) {
  const std::string base = update_base();
  const auto data = data_dir();
  const RunLog log(data);

  // One client per run, so every request of the run shares its connection.
  ClientSettings settings;
  settings.extra_roots_pem = options.extra_roots_pem;
  settings.on_request_failure = [&log](const std::string& line) { log.write("request " + line); };
  UpdateClient client(std::move(settings));

  // Every way the server can fail to give a manifest leaves the player the release the last run
  // kept; a refusal does not (a 4xx status, a signature this launcher does not accept): the
  // server answered, and what it said must be seen.
  const auto no_manifest = [&](Failure why, bool refused) -> Status {
    if (refused || !options.offer_kept_release) return why;
    auto offered = offer_kept_release(data, state, options, why.message);
    if (offered && *offered) {
      log.write("manifest: " + why.message + "; offering the kept release");
      return {};
    }
    // The run's end tells the failure itself.
    if (!offered) return offered.failure();
    return why;
  };
  const auto bad_information = [](const std::string& error) {
    return fail(msg("Bad update information: {error}").text("error", error));
  };

  std::string body;
  {
    auto response = client.get(manifest_url(base), options.manifest_wait);
    if (!response) {
      return no_manifest(
          fail(msg("Cannot reach the update server: {error}").text("error", response.error())),
          is_client_error(client.failed_status()));
    }
    auto read = read_body(*response);
    if (!read) return no_manifest(bad_information(read.error()), false);
    body = std::move(*read);
  }
  // The same release again: the server's file does not match its own manifest, and reading it
  // once more would fetch the file once more for nothing.
  if (changed && body == changed->manifest) return fail(changed->failure);
  // Before the manifest is parsed: a tampered one never reaches the reader or the self-update.
  bool refused = true;
  auto statement = check_release_signature(client, base, body, data, options, refused);
  if (!statement) return no_manifest(statement.failure(), refused);
  auto manifest = parse_manifest(body);
  if (!manifest) return no_manifest(bad_information(manifest.error()), false);
  auto selected = select_platform_build(*manifest);
  if (!selected) return selected.failure();
  const PlatformBuild build = std::move(selected.value());

  state.write([&](LauncherState& s) {
    s.game_version = manifest->version;
    s.patch_notes = manifest->news;
    s.news_by_language = manifest->news_by_language;
  });
  log.write("manifest: game " + manifest->version);

  if (options.allow_self_update && launcher_update_due(build)) {
    if (auto updated = update_launcher(*build.launcher, client, base, state); updated) {
      log.write("launcher update to " + build.launcher->version + ": handed over");
      // The new launcher's first run takes the data folder while this one closes.
      if (options.lock) options.lock->release();
      state.write([](LauncherState& s) {
        s.phase = Phase::Restarting;
        s.handed_over = true;
      });
      return {};
    } else {
      log.write("launcher update to " + build.launcher->version + " failed: " + updated.error());
      Message notice = launcher_update_notice(updated.error());
      state.write([&](LauncherState& s) { set_notice(s, std::move(notice)); });
    }
  }

  // Play starts game_exe: a manifest must not be able to point it outside the game folder.
  // Checked only now, so that a bad entry cannot hold back the news or the launcher update that
  // brings the fix.
  if (!is_safe_relative_path(build.launch)) {
    return fail(msg("Unsafe path in update: {path}").text("path", build.launch));
  }

  if (choice) {
    const InstalledRelease release{manifest->version, install_size(build)};
    if (auto applied = apply_install_choice(*choice, data, options.create_shortcuts, release);
        !applied) {
      return applied;
    }
  }
  const auto game_dir = settle_game_folder(data, build, state);
  if (!game_dir) return {};
  if (options.keep_background_registration) keep_background_registration(data, *game_dir, log);

  std::error_code error;
  std::filesystem::create_directories(*game_dir, error);
  if (error) {
    return fail(msg("cannot create {path}: {error}")
                    .text("path", path_to_utf8(*game_dir))
                    .text("error", platform::error_code_text(error)));
  }

  // A repair trusts no record and rebuilds the cache from what it hashes: nothing to read.
  VerifiedCache cache = options.repair ? VerifiedCache{} : load_verified_cache(data);
  // An install until a run has finished one (or the player picked a new folder).
  const RunKind kind = options.repair ? RunKind::Repair
                       : choice || (cache.files.empty() && !load_kept_release(data))
                           ? RunKind::Install
                           : RunKind::Update;
  state.write([&](LauncherState& s) { s.kind = kind; });
  auto missing = options.repair ? repair_files(*game_dir, build.files, cache, state)
                                : verify_files(*game_dir, build.files, cache, state);
  if (!missing) return missing.failure();
  // No file of a running game is replaced: the window says so before it fetches anything; a
  // background run fetches into part files, and the next run moves them into place.
  const auto game = std::make_shared<GameWatch>(target_path(*game_dir, build.launch));
  if (!options.background && !missing->empty() && game->running()) {
    return game_running_failure();
  }
  const std::shared_ptr<TransferControl> control =
      options.control ? options.control : std::make_shared<TransferControl>();
  control->set_placement_check([game] { return !game->running(); });
  // This release's files are the game's from now on, before any of them is written: an
  // uninstall meanwhile removes them too, and the run that ends removes what a release dropped.
  // Both read the kept release's paths beside this record, so it lists only the paths the kept
  // release does not: on most updates none, and nothing is written.
  std::vector<std::string> previous = kept_release_files(data);
  std::vector<std::string> pending = load_pending_files(data);
  if (!missing->empty()) {
    std::unordered_set<std::string_view> listed(previous.begin(), previous.end());
    listed.insert(pending.begin(), pending.end());
    std::vector<std::string> added;
    for (const FileEntry& entry : build.files) {
      if (listed.insert(entry.path).second) added.push_back(entry.path);
    }
    if (!added.empty()) {
      pending.insert(pending.end(), added.begin(), added.end());
      (void)save_pending_files(data, pending);
    }
  }
  // What a pre-load staged moves into place first, by rename: it is not fetched again.
  const std::vector<FileEntry> unstaged =
      place_staged_files(*game_dir, *missing, cache, control.get());
  if (auto downloaded =
          download_files(client, base, *game_dir, unstaged, cache, state, build.files,
                         options.on_status, manifest->mirrors, control.get(), build.index);
      !downloaded) {
    // The server's copy changed under the download: a release was published meanwhile. What is
    // done stays recorded, and the run goes on with the release the manifest names now.
    if (rereads > 0 && is_server_copy_differs(downloaded.error())) {
      log.write("download: " + downloaded.error() + "; reading the manifest again");
      save_verified_cache(data, cache);
      return run_update_reading(state, std::nullopt, options, rereads - 1,
                                ChangedUnder{std::move(body), downloaded.error()});
    }
    return downloaded;
  }
  save_verified_cache(data, cache);
  if (control->placement_refused()) return game_running_failure();
  // The new release is in place: what the kept release and unfinished runs listed and this
  // release does not goes, before this release is kept in the old one's place.
  previous.insert(previous.end(), pending.begin(), pending.end());
  // Not under a running game either: they stay listed, and the next run removes them.
  const DroppedFiles dropped = game->running()
                                   ? DroppedFiles{{}, previous, {}}
                                   : remove_dropped_files(*game_dir, previous, build.files);
  for (const std::string& path : dropped.removed) {
    log.write("removed " + path + ": the release no longer lists it");
  }
  for (const std::string& error : dropped.errors) log.write(error);
  // The pre-load this release was, a withdrawn one, or another release's, goes.
  for (const std::string& line : settle_staging(*game_dir, build, manifest->version)) {
    log.write(line);
  }
  // Kept before Ready is published: the player may start the game and close the launcher at
  // once. Not being able to keep it only means no play without the server.
  if (save_kept_release(data, KeptRelease{std::move(body), std::move(*statement)})) {
    // What could not be removed is tried again by the next run.
    if (!pending.empty() || !dropped.left.empty()) (void)save_pending_files(data, dropped.left);
  }

  Message status = msg("Vantir Online {version} is ready.").text("version", manifest->version);
  if (options.repair) {
    // The player asked for a repair: what it mended, and in the log which files.
    for (const FileEntry& entry : *missing) log.write("repaired " + entry.path);
    status = repaired_message(missing->size(), manifest->version);
  }
  auto game_exe = target_path(*game_dir, build.launch);
  state.write([&](LauncherState& s) {
    s.phase = Phase::Ready;
    set_status(s, std::move(status));
    s.game_exe = std::move(game_exe);
  });
  // Ready is the player's; the next release comes in behind it, quietly.
  if (options.preload && build.preload && !control->stopped()) {
    log.write("pre-load of " + build.preload->version + " started");
    const Status preloaded = preload_release(client, base, *game_dir, build, manifest->version,
                                             manifest->mirrors, state, control.get());
    log.write("pre-load of " + build.preload->version +
              (preloaded ? std::string(" ended") : ": " + preloaded.error()));
  }
  return {};
}

Status run_update(SharedState& state, std::optional<InstallChoice> choice,
                  const RunOptions& options) {
  // Before any record is read: a background run may be writing them.
  if (options.lock) {
    if (Status taken = options.lock->take(data_dir()); !taken) return taken;
  }
  return run_update_reading(state, std::move(choice), options, 2);
}

void run_worker(SharedState& state, std::optional<InstallChoice> choice,
                const RunOptions& options) {
  const RunLog log(data_dir());
  const auto started = std::chrono::steady_clock::now();
  log.write(std::string(options.background ? "background run" : "run") + " started: launcher " +
            std::string(kLauncherVersion) + " on " + std::string(kPlatformName) + ", manifest " +
            manifest_url(update_base()));
  Status outcome;
  try {
    outcome = run_update(state, std::move(choice), options);
  } catch (const std::exception& error) {
    // Nothing in a run should throw; if something does, the player still gets a way to retry.
    outcome = fail(msg("Update failed unexpectedly: {error}").text("error", error.what()));
  } catch (...) {
    outcome = fail(msg("Update failed unexpectedly."));
  }
  if (!outcome) {
    state.write([&](LauncherState& s) {
      s.phase = Phase::Failed;
      s.status = outcome.error();
      // Shown only while it still says the same as the text (shown_status).
      s.status_message = outcome.said();
    });
  }
  const LauncherState end = state.snapshot();
  log.write("run ended after " + elapsed_text(std::chrono::steady_clock::now() - started) + ": " +
            std::string(phase_name(end.phase)) + ": " + end.status);
}

void start_worker(SharedStatePtr state, std::optional<InstallChoice> choice, RunOptions options,
                  bool remove_previous) {
  // The launcher that the last self-update set aside; still locked while the old process exits,
  // in which case a later start removes it.
  if (remove_previous) remove_previous_launcher();
  try {
    std::thread([state, choice = std::move(choice), options = std::move(options)]() mutable {
      run_worker(*state, std::move(choice), options);
    }).detach();
  } catch (const std::exception& error) {
    Message message = msg("Cannot start the update: {error}").text("error", error.what());
    state->write([&](LauncherState& s) {
      s.phase = Phase::Failed;
      set_status(s, std::move(message));
    });
  }
}

InstallChoice make_install_choice(std::string_view install_text, bool desktop_shortcut,
                                  bool start_menu_shortcut) {
  return InstallChoice{utf8_to_path(trim_unicode_whitespace(install_text)), desktop_shortcut,
                       start_menu_shortcut};
}

}  // namespace vantir
