// Driving the real launcher window under a private X server: the launcher as a child process
// that a failing test never leaves behind, xdotool for real input, and the window's pixels.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "support/eventually.h"

// Last: Xlib's macros (None, Status, Bool) would break headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vantir::test {


class LauncherProcess {
 public:
  LauncherProcess(const std::vector<std::string>& env, const std::filesystem::path& error_log,
                  std::vector<std::string> args = {}) {
    std::vector<std::string> texts = env;
    std::vector<char*> envp;
    for (auto& e : texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), VANTIR_LAUNCHER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, error_log.c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LauncherProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once it has ended within `limit`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    std::optional<int> status;
    eventually(
        [&] {
          int raw = 0;
          if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          pid_ = 0;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
          return true;
        },
        limit);
    return status;
  }

 private:
  pid_t pid_ = 0;
};

// Input and pixels of one window on a private display.
class WindowDriver {
 public:
  explicit WindowDriver(std::string display) : display_(std::move(display)) {
    x_ = XOpenDisplay(display_.c_str());
  }
  ~WindowDriver() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  bool connected() const { return x_ != nullptr; }

  // Runs xdotool on the private display; its output without the line end.
  std::string xdotool(std::vector<std::string> args) const {
    platform::SpawnOptions options;
    options.program = "xdotool";
    options.args = std::move(args);
    options.extra_env = {{"DISPLAY", display_}};
    auto output = platform::run_and_capture(options);
    if (!output || output->exit_code != 0) return "";
    std::string text = output->standard_output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string find_window(const std::string& title) const {
    // Only the first match: a window may have several entries in the tree.
    const std::string found = xdotool({"search", "--onlyvisible", "--name", title});
    return found.substr(0, found.find('\n'));
  }

  // Waits for the launcher's window and gives it the keyboard.
  bool find_launcher() {
    if (!eventually([&] { return !(window_ = find_window("^Vantir Online$")).empty(); })) {
      return false;
    }
    xdotool({"windowfocus", window_});
    return true;
  }

  const std::string& window() const { return window_; }
  void set_window(std::string window) { window_ = std::move(window); }

  // Moves the pointer first and lets a frame see it, so the toolkit knows what is hovered.
  void click(int x, int y) const {
    xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdotool({"click", "1"});
  }

  // One key press, then a pause long enough for the frames it causes.
  void press(const std::string& key) const {
    xdotool({"key", key});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Pixels of a rectangle of the window for which `wanted(r, g, b)` holds; -1 when unreadable.
  template <class F>
  int pixels_where(int x, int y, int width, int height, F wanted) const {
    const ::Window window = std::stoul(window_);
    XImage* image = XGetImage(x_, window, x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    int count = 0;
    for (int row = 0; row < image->height; ++row) {
      for (int column = 0; column < image->width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        count += wanted((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF) ? 1 : 0;
      }
    }
    XDestroyImage(image);
    return count;
  }

 private:
  std::string display_;
  Display* x_ = nullptr;
  std::string window_;
};

}  // namespace vantir::test
