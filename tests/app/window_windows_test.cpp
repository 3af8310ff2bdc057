// The launcher's window on Windows, run inside the test: it follows its monitor's scale.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "app/sample_states.h"
#include "app/shell.h"

namespace vantir {
namespace {

// This process's launcher window, once it shows.
HWND find_own_window() {
  for (int i = 0; i < 300; ++i) {
    for (HWND window = ::FindWindowW(nullptr, L"Vantir Online"); window != nullptr;
         window = ::FindWindowExW(nullptr, window, nullptr, L"Vantir Online")) {
      DWORD process = 0;
      ::GetWindowThreadProcessId(window, &process);
      if (process == ::GetCurrentProcessId() && ::IsWindowVisible(window)) return window;
    }
    ::Sleep(50);
  }
  return nullptr;
}

SIZE client_size(HWND window) {
  RECT client{};
  ::GetClientRect(window, &client);
  return SIZE{client.right - client.left, client.bottom - client.top};
}

// Dragged to a monitor at 125 %, the window gets 1.25 times the pixels and draws its view at
// that scale; back at 100 % it returns to its own size.
TEST(LauncherWindow, FollowsTheScaleOfTheMonitorItMovesTo) {
  // As the launcher does: GLFW unloads XInput at its end while Wine's XInput thread may still
  // run inside it; one more reference keeps it mapped until the process ends.
  ::LoadLibraryW(L"xinput1_4.dll");
  WindowRunStats stats;
  std::atomic<bool> moved{false};
  SIZE before{}, at_125{}, back{};
  float zoom_at_125 = 0;
  std::thread mover([&] {
    const HWND window = find_own_window();
    if (window == nullptr) return;
    before = client_size(window);
    for (const UINT dpi : {120u, 96u}) {
      // What Windows sends: the new scale and the rectangle it suggests, here where the window
      // already is.
      RECT suggested{};
      ::GetWindowRect(window, &suggested);
      ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
      const unsigned drawn = stats.frames_drawn;
      for (int i = 0; i < 100 && stats.frames_drawn < drawn + 1; ++i) ::Sleep(50);
      if (dpi == 120) {
        at_125 = client_size(window);
        zoom_at_125 = stats.zoom;
      } else {
        back = client_size(window);
      }
    }
    moved = true;
  });
  // Closes itself; long enough for the moves even on a busy machine.
  EXPECT_EQ(run_window_showing(make_sample_state("ready"), 8.0, &stats), 0);
  mover.join();
  ASSERT_TRUE(moved) << "the window did not show";
  EXPECT_EQ(before.cx, 960);
  EXPECT_EQ(before.cy, 540);
  EXPECT_EQ(at_125.cx, 1200);
  EXPECT_EQ(at_125.cy, 675);
  EXPECT_FLOAT_EQ(zoom_at_125, 1.25f);
  EXPECT_EQ(back.cx, 960);
  EXPECT_EQ(back.cy, 540);
  EXPECT_FLOAT_EQ(stats.zoom, 1.0f);
}

// After the results are in, the process ends without unloading its libraries: under Wine the
// XInput thread still inside the library GLFW unloaded can keep it from ending for minutes.
class EndWithoutUnloading : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), ::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};
::testing::Environment* const kEndWithoutUnloading =
    ::testing::AddGlobalTestEnvironment(new EndWithoutUnloading);

}  // namespace
}  // namespace vantir
