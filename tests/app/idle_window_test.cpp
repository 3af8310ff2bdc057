// The real window under a private X server: a picture that does not change is drawn once,
// while the frame update keeps its rate; what moves is drawn every frame.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/sample_states.h"
#include "app/shell.h"
#include "support/child_process.h"

namespace vantir {
namespace {

// One window run per test: an X server resets when its last client leaves and may refuse the
// next one meanwhile, so every test has a server of its own.
class IdleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  test::PrivateDisplay display_;
};

// Ready repaints ten times a second; after the first frames (and the window system's exposure
// of the new window) nothing on screen changes.
TEST_F(IdleWindow, UnchangedFramesAreUpdatedButNotDrawnAgain) {
  WindowRunStats ready;
  ASSERT_EQ(run_window_showing(make_sample_state("ready"), 2.0, &ready), 0);
  EXPECT_GE(ready.frames.load(), 6u);
  EXPECT_LE(ready.frames_drawn.load(), 3u);
}

// Downloading before the size is known: the light band moves in every frame.
TEST_F(IdleWindow, TheMovingBandIsDrawnInEveryFrame) {
  LauncherState band = make_sample_state("downloading");
  band.total_bytes = 0;
  band.downloaded_bytes = 0;
  WindowRunStats moving;
  ASSERT_EQ(run_window_showing(band, 2.0, &moving), 0);
  // However slowly a busy machine renders, several frames pass.
  EXPECT_GE(moving.frames.load(), 3u);
  EXPECT_EQ(moving.frames_drawn.load(), moving.frames.load());
}

}  // namespace
}  // namespace vantir
