// Kept apart: the native GLFW header pulls in X11 or windows.h, whose macros clash with ours.
#include "ui/native_window.h"

#include <GLFW/glfw3.h>
#ifdef _WIN32
#define GLFW_EXPOSE_NATIVE_WIN32
#else
#define GLFW_EXPOSE_NATIVE_X11
#endif
#include <GLFW/glfw3native.h>

namespace vantir {

uintptr_t native_window_handle(GLFWwindow* window) {
  if (window == nullptr) return 0;
#ifdef _WIN32
  return reinterpret_cast<uintptr_t>(glfwGetWin32Window(window));
#else
  return static_cast<uintptr_t>(glfwGetX11Window(window));
#endif
}

}  // namespace vantir
