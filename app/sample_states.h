// The sample states that screenshot mode shows in place of a real update run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/launcher_state.h"

namespace vantir {

// The news lines every sample state shows.
extern const std::array<std::string_view, 5> kSamplePatchNotes;

// True for the name that asks for a real update run instead of a sample.
inline bool is_live_state(std::string_view name) {
  return name == "live";
}

// The sample state called `name` (compared byte for byte); unknown names, the empty one
// included, give the state of a run checking its files.
LauncherState make_sample_state(std::string_view name);

// What a sample shows besides its state: an open menu or dialog, and the download rate.
struct SampleScene {
  enum class Cover : uint8_t { None, Menu, SpeedLimit, ConfirmUninstall };
  Cover cover = Cover::None;
  std::optional<double> bytes_per_second;
  // The speed limit the dialog opens with, bytes a second.
  std::optional<uint64_t> speed_limit;
  // Typed into the dialog's field and refused, as Save would: the refusal shows.
  std::optional<std::string> speed_limit_typed;
};
SampleScene make_sample_scene(std::string_view name);

}  // namespace vantir
