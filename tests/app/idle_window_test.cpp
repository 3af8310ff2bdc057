// The real window under a private X server: a picture that does not change is drawn once,
// while the frame update keeps its rate; what moves is drawn every frame.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/sample_states.h"
#include "app/shell.h"
#include "support/child_process.h"

namespace vantir {
namespace {

TEST(IdleWindow, UnchangedFramesAreNotDrawnAgainButMovingOnesAre) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  // Ready repaints ten times a second; after the first frames (and the window system's
  // exposure of the new window) nothing on screen changes.
  WindowRunStats ready;
  ASSERT_EQ(run_window_showing(make_sample_state("ready"), 1.5, &ready), 0);
  EXPECT_GE(ready.frames.load(), 6u);
  EXPECT_LE(ready.frames_drawn.load(), 3u);

  // Downloading before the size is known: the light band moves in every frame.
  LauncherState band = make_sample_state("downloading");
  band.total_bytes = 0;
  band.downloaded_bytes = 0;
  WindowRunStats moving;
  ASSERT_EQ(run_window_showing(band, 1.0, &moving), 0);
  EXPECT_GE(moving.frames.load(), 6u);
  EXPECT_EQ(moving.frames_drawn.load(), moving.frames.load());
}

}  // namespace
}  // namespace vantir
