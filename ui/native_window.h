// The system's handle of the GLFW window, for dialogs that the window must own.
#pragma once

#include <cstdint>

struct GLFWwindow;

namespace vantir {

// The X11 window id on Linux, the HWND on Windows; 0 when there is none.
uintptr_t native_window_handle(GLFWwindow* window);

}  // namespace vantir
