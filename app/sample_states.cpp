// Sample states: each starts from the initial state with a game version and five news lines.
#include "app/sample_states.h"

#include "model/size_text.h"

namespace vantir {

const std::array<std::string_view, 5> kSamplePatchNotes = {
    "New region: the Ashen Marches lie open past the Ember Gate, with nine quests.",
    "Guild halls can be upgraded with forges, libraries and war rooms shared by every member.",
    "Mounts now gallop 10 % faster.",
    "Added a new raid: The Sunken Citadel.",
    "Fixed: the Duskhollow ferry no longer strands riders mid-river.",
};

namespace {

constexpr uint64_t kSampleBuildBytes = 148'900'000;

std::string free_space_prompt(uint64_t bytes) {
  return "Vantir Online needs " + format_size(bytes) + " of free space.";
}

}  // namespace

LauncherState make_sample_state(std::string_view name) {
  LauncherState state;
  state.game_version = "0.2.1";
  state.patch_notes.assign(kSamplePatchNotes.begin(), kSamplePatchNotes.end());
  if (name == "setup" || name == "setup_invalid_path") {
    state.phase = Phase::ChooseInstallLocation;
    state.required_bytes = kSampleBuildBytes;
    state.status = free_space_prompt(kSampleBuildBytes);
  } else if (name == "ready" || name == "ready_note" || name == "ready_offline") {
    state.phase = Phase::Ready;
    state.status = "Vantir Online 0.2.1 is ready.";
    if (name == "ready_note") {
      state.notice =
          "Launcher update skipped: move Vantir Online to your Applications folder and open it "
          "from there.";
    } else if (name == "ready_offline") {
      state.notice = "Could not check for updates; you can play the version you have (0.2.1).";
      state.offline = true;
    }
  } else if (name == "downloading") {
    state.phase = Phase::Downloading;
    state.status = "Downloading VantirOnline.pck\u2026";
    state.downloaded_bytes = 61'400'000;
    state.total_bytes = kSampleBuildBytes;
  } else if (name == "failed") {
    state.phase = Phase::Failed;
    state.status =
        "Cannot reach the update server: Connection Failed: tcp connect error: No connection "
        "could be made because the target machine actively refused it. (os error 10061)";
  } else {
    state.status = "Checking files\u2026 212/431";
  }
  return state;
}

}  // namespace vantir
