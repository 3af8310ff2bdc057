// Sample states: each starts from the initial state with a game version and five news lines.
#include "app/sample_states.h"

#include "model/size_text.h"

namespace vantir {

// The size is repeated in the header's declaration, so both change together; with fewer lines than
// the size, the rest would be empty views.
const std::array<std::string_view, 5> kSamplePatchNotes = {
    "New region: the Ashen Marches lie open past the Ember Gate, with nine quests.",
    "Guild halls can be upgraded with forges, libraries and war rooms shared by every member.",
    "Mounts now gallop 10 % faster.",
    "Added a new raid: The Sunken Citadel.",
    "Fixed: the Duskhollow ferry no longer strands riders mid-river.",
};

namespace {

// Both the space the setup sample asks for and the total of the download samples, so the two
// agree.
constexpr uint64_t kSampleBuildBytes = 148'900'000;

Message free_space_prompt(uint64_t bytes) {
  return msg("Vantir Online needs {size} of free space.").size("size", bytes);
}

}  // namespace

// A name can have a second half in make_sample_scene, which adds the dialog or the download rate;
// a new sample may need an entry in both.
LauncherState make_sample_state(std::string_view name) {
  LauncherState state;
  state.game_version = "0.2.1";
  state.patch_notes.assign(kSamplePatchNotes.begin(), kSamplePatchNotes.end());
  // Both names give the same state: the invalid path itself is put into the install text by
  // run_shell.
  if (name == "setup" || name == "setup_invalid_path") {
    state.phase = Phase::ChooseInstallLocation;
    state.required_bytes = kSampleBuildBytes;
    set_status(state, free_space_prompt(kSampleBuildBytes));
  } else if (name == "ready" || name == "ready_note" || name == "ready_offline" ||
             name == "ready_preload" || name == "menu" ||
             name == "uninstall" || name == "speed_limit" || name == "speed_limit_refused" ||
             name == "no_file_manager") {
    // "menu", "uninstall" and the two speed limit names add nothing to this state; their
    // difference lies in the scene.
    state.phase = Phase::Ready;
    set_status(state, msg("Vantir Online {version} is ready.").text("version", "0.2.1"));
    if (name == "ready_note") {
      set_notice(state, msg("Launcher update skipped: move Vantir Online to your Applications "
                            "folder and open it from there."));
    } else if (name == "ready_preload") {
      state.preload_version = "0.3.0";
      state.preload_done = 45;
      state.preload_total = 100;
    } else if (name == "ready_offline") {
      set_notice(state, msg("Could not check for updates; you can play the version you have "
                            "({version}).")
                            .text("version", "0.2.1"));
      state.offline = true;
    } else if (name == "no_file_manager") {
#ifdef _WIN32
      // Assigned as finished text, unlike the other notices, which go through msg and set_notice;
      // the path is already written in, in the platform's own style.
      state.notice =
          "Cannot open C:\\Games\\Vantir Online: no program to open folders is set up (Windows "
          "associates none with folders).";
#else
      state.notice =
          "Cannot open /home/player/Games/Vantir Online: no program to open folders is installed "
          "(xdg-open, from the package xdg-utils, was not found).";
#endif
    }
  } else if (name == "downloading" || name == "paused" || name == "installing") {
    state.phase = Phase::Downloading;
    set_status(state, msg("Downloading {path}\u2026").text("path", "VantirOnline.pck"));
    // "downloading" and "paused" keep the kind that a new LauncherState has.
    if (name == "installing") state.kind = RunKind::Install;
    if (name == "paused") {
      state.paused = true;
      // Replaces the downloading status set above; the byte counts below still apply, so the
      // progress stays where it stopped.
      set_status(state, msg("Paused"));
    }
    // 61.4 of 148.9 million bytes is about 41 %, with 87,500,000 left, the figure
    // make_sample_scene's rate is reckoned from. Change one and the time left changes too.
    state.downloaded_bytes = 61'400'000;
    state.total_bytes = kSampleBuildBytes;
  } else if (name == "game_start_failed") {
    state.phase = Phase::Failed;
    // The phase is the same as for "failed"; this flag is what tells a game that did not start
    // from an update that failed.
    state.game_start_failed = true;
    set_status(
        state,
        msg("Cannot start the game: {error}").text("error", "Permission denied (os error 13)"));
  } else if (name == "failed") {
    state.phase = Phase::Failed;
    set_status(state, msg("Cannot reach the update server: {error}")
                          .text("error",
                                "Connection Failed: tcp connect error: No connection could be "
                                "made because the target machine actively refused it. (os error "
                                "10061)"));
  } else if (name == "repair") {
    // Every file is hashed again, whatever the cache says.
    state.kind = RunKind::Repair;
    // 287 of 431 is about 67 %, against 212 of 431, about 49 %, for the plain check below.
    set_status(state,
               msg("Checking files\u2026 {done}/{count}").count("done", 287).count("count", 431));
  } else {
    // Phase and kind are left as a new LauncherState has them.
    set_status(state,
               msg("Checking files\u2026 {done}/{count}").count("done", 212).count("count", 431));
  }
  return state;
}

// Names not listed here get no cover and no values. "paused" is one of them: it has no download
// rate, as nothing is arriving.
SampleScene make_sample_scene(std::string_view name) {
  SampleScene scene;
  if (name == "downloading" || name == "installing") {
    // 87,500,000 bytes left at 700 KB/s: about two minutes.
    scene.bytes_per_second = 700.0 * 1024;
  } else if (name == "menu") {
    scene.cover = SampleScene::Cover::Menu;
  } else if (name == "uninstall") {
    scene.cover = SampleScene::Cover::ConfirmUninstall;
  } else if (name == "speed_limit" || name == "speed_limit_refused") {
    scene.cover = SampleScene::Cover::SpeedLimit;
    // 5 * 1,048,576 = 5,242,880 bytes a second.
    scene.speed_limit = uint64_t{5} << 20;
    // The limit above stays at 5 MB while the field holds this refused text.
    if (name == "speed_limit_refused") scene.speed_limit_typed = "2.5 MB";
  }
  return scene;
}

}  // namespace vantir
