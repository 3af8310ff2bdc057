// The window shell: GLFW window and OpenGL context, ImGui set-up, application creation, the
// timed frame loop, and off-screen rendering for screenshots.
#include "app/shell.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include "app/appearance.h"
#include "model/data_locations.h"
#include "app/launcher_app.h"
#include "app/renderer.h"
#include "app/sample_states.h"
#include "assets/assets.h"
#include "base/unicode.h"

namespace vantir {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 540;
constexpr const char* kTitle = "Vantir Online";
// Far off every screen: the screenshot window is never seen.
constexpr int kOffscreenPosition = -20000;
// The largest picture side rendered, 7680 pixels (zoom 8): beyond it the fonts, the window and
// the read-back picture take gigabytes and minutes in a software renderer. The driver's own
// limits may lower it further once the context exists.
constexpr int kLargestWindowSide = 7680;

// GLFW reports errors through a callback without a user pointer; the last one explains a
// failed start.
std::string g_last_glfw_error;

void remember_glfw_error(int code, const char* description) {
  g_last_glfw_error = description ? description : "GLFW error " + std::to_string(code);
}

std::string g_start_failure;

int shell_failure(const std::string& what) {
  std::string description = what;
  if (!g_last_glfw_error.empty()) description += ": " + g_last_glfw_error;
  std::fprintf(stderr, "Error: %s\n", description.c_str());
  g_start_failure = "Error: " + description;
  return 1;
}

struct GlfwSession {
  GlfwSession() : ok(glfwInit() == GLFW_TRUE) {}
  ~GlfwSession() {
    if (ok) glfwTerminate();
  }
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
  bool ok;
};

struct WindowDeleter {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Framebuffer-object calls are not in OpenGL 1.1, which is all some systems export; they are
// looked up through GLFW.
struct FramebufferApi {
  PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
  PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
  PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
  PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
  PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
  PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
  PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
  PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;

  bool load() {
    auto get = [](const char* name) { return glfwGetProcAddress(name); };
    gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(get("glGenFramebuffers"));
    delete_framebuffers =
        reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(get("glDeleteFramebuffers"));
    bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(get("glBindFramebuffer"));
    gen_renderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSPROC>(get("glGenRenderbuffers"));
    delete_renderbuffers =
        reinterpret_cast<PFNGLDELETERENDERBUFFERSPROC>(get("glDeleteRenderbuffers"));
    bind_renderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFERPROC>(get("glBindRenderbuffer"));
    renderbuffer_storage =
        reinterpret_cast<PFNGLRENDERBUFFERSTORAGEPROC>(get("glRenderbufferStorage"));
    framebuffer_renderbuffer =
        reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFERPROC>(get("glFramebufferRenderbuffer"));
    check_framebuffer_status =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(get("glCheckFramebufferStatus"));
    return gen_framebuffers && delete_framebuffers && bind_framebuffer && gen_renderbuffers &&
           delete_renderbuffers && bind_renderbuffer && renderbuffer_storage &&
           framebuffer_renderbuffer && check_framebuffer_status;
  }
};

// The screenshot window renders into this colour buffer of the picture's size rather than into
// the window: a hidden window's own buffers hold nothing that can be read back.
class OffscreenTarget {
 public:
  OffscreenTarget() = default;
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;
  ~OffscreenTarget() {
    if (framebuffer_) api_.delete_framebuffers(1, &framebuffer_);
    if (colour_) api_.delete_renderbuffers(1, &colour_);
  }

  bool create(int width, int height) {
    if (!api_.load()) return false;
    width_ = width;
    height_ = height;
    api_.gen_renderbuffers(1, &colour_);
    api_.bind_renderbuffer(GL_RENDERBUFFER, colour_);
    api_.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    api_.gen_framebuffers(1, &framebuffer_);
    api_.bind_framebuffer(GL_FRAMEBUFFER, framebuffer_);
    api_.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    return api_.check_framebuffer_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  }

  void bind() const { api_.bind_framebuffer(GL_FRAMEBUFFER, framebuffer_); }

  RgbaImage read() const {
    RgbaImage image;
    image.width = width_;
    image.height = height_;
    const size_t row = static_cast<size_t>(width_) * 4;
    image.pixels.resize(row * height_);
    bind();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    // OpenGL's rows run bottom-up; pictures run top-down.
    for (int y = 0; y < height_ / 2; ++y) {
      std::swap_ranges(image.pixels.begin() + y * row, image.pixels.begin() + (y + 1) * row,
                       image.pixels.begin() + (height_ - 1 - y) * row);
    }
    return image;
  }

 private:
  FramebufferApi api_;
  GLuint framebuffer_ = 0;
  GLuint colour_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The smallest side limit of the driver's renderbuffers, textures and viewports.
int largest_renderable_side() {
  GLint renderbuffer = 0, texture = 0, viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  int side = kLargestWindowSide;
  for (GLint limit : {renderbuffer, texture, viewport[0], viewport[1]}) {
    if (limit > 0) side = std::min(side, static_cast<int>(limit));
  }
  return side;
}

float display_pixels_per_point() {
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  return std::isfinite(x) && x > 0.0f ? x : 1.0f;
}

void set_window_icon(GLFWwindow* window) {
  std::optional<Image> icon = decode_image(assets::icon_png());
  if (!icon) return;  // an undecodable icon is left out
  GLFWimage image{icon->width, icon->height, icon->rgba.data()};
  glfwSetWindowIcon(window, 1, &image);
}

// ImGui lays the view out in points on the 960 x 540 canvas; at a zoom the backend's display
// size is in pixels, so the frame is told the logical size and the pixel ratio instead.
void apply_zoom(float zoom) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DisplayFramebufferScale = ImVec2(zoom, zoom);
  if (zoom != 1.0f && ImGui::IsMousePosValid(&io.MousePos)) {
    io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
  }
}

}  // namespace

namespace {

// The OpenGL versions tried, best first, with the shader version line of each for ImGui's
// renderer; 2.1 is drawn without shaders (see renderer.h).
struct GlProfile {
  int major;
  int minor;
  bool core;
  const char* glsl;
};
constexpr GlProfile kGlProfiles[] = {
    {3, 3, true, "#version 330 core"},
    {3, 0, false, "#version 130"},
    {2, 1, false, nullptr},
};

// Opens the window with the first OpenGL context the driver grants.
WindowPtr open_window(int width, int height, bool hidden, const GlProfile*& profile) {
  for (const GlProfile& p : kGlProfiles) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, p.major);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, p.minor);
    glfwWindowHint(GLFW_OPENGL_PROFILE, p.core ? GLFW_OPENGL_CORE_PROFILE : GLFW_OPENGL_ANY_PROFILE);
#ifdef __APPLE__
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, p.core ? GLFW_TRUE : GLFW_FALSE);
#endif
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    if (hidden) {
      glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
      glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
      glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    }
    WindowPtr window(glfwCreateWindow(width, height, kTitle, nullptr, nullptr));
    if (window) {
      profile = &p;
      return window;
    }
  }
  return nullptr;
}

// Set by the window system's callbacks (through the window's user pointer): the picture on
// screen was damaged or changed size, or the focus moved, so the next frame is drawn even if
// its draw data is unchanged; or the window's monitor has another scale, which the next frame
// takes on.
struct RedrawRequest {
  bool asked = true;
  float new_scale = 0;  // pixels per point; 0 while unchanged
  // Focus keys pressed since the last frame. Queued as they come: the toolkit samples held keys
  // once a frame and misses a tap that starts and ends between two frames.
  std::vector<KeyPress> keys;
};

void ask_redraw(GLFWwindow* window) {
  if (auto* request = static_cast<RedrawRequest*>(glfwGetWindowUserPointer(window))) {
    request->asked = true;
  }
}
void ask_redraw_on_focus(GLFWwindow* window, int) {
  ask_redraw(window);
}
void ask_redraw_on_size(GLFWwindow* window, int, int) {
  ask_redraw(window);
}
void queue_focus_key(GLFWwindow* window, int key, int, int action, int mods) {
  auto* request = static_cast<RedrawRequest*>(glfwGetWindowUserPointer(window));
  if (request == nullptr || action == GLFW_RELEASE) return;
  // Ctrl+Tab and the like belong to the system.
  if ((mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) != 0) return;
  FocusKey focus_key = FocusKey::Tab;
  switch (key) {
    case GLFW_KEY_TAB:
      break;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
      focus_key = FocusKey::Enter;
      break;
    case GLFW_KEY_SPACE:
      focus_key = FocusKey::Space;
      break;
    case GLFW_KEY_ESCAPE:
      focus_key = FocusKey::Escape;
      break;
    default:
      return;
  }
  // Only Tab repeats while held: a held Enter must not start the game twice.
  if (action == GLFW_REPEAT && focus_key != FocusKey::Tab) return;
  request->keys.push_back({focus_key, (mods & GLFW_MOD_SHIFT) != 0});
}
// Windows says so (WM_DPICHANGED) when the window moves to a monitor with another scale.
void follow_content_scale(GLFWwindow* window, float x, float) {
  if (auto* request = static_cast<RedrawRequest*>(glfwGetWindowUserPointer(window))) {
    if (std::isfinite(x) && x > 0.0f) request->new_scale = x;
  }
}

struct ShellOptions {
  std::optional<ScreenshotArgs> screenshot;
  // A fixed state shown without a worker, and how long the window stays open.
  std::optional<LauncherState> fixed_state;
  double close_after_seconds = 0;
  WindowRunStats* stats = nullptr;
  // The window opens at the uninstall confirmation and starts no update.
  bool uninstall = false;
};

int run_shell(const ShellOptions& options) {
  const std::optional<ScreenshotArgs>& screenshot = options.screenshot;
  glfwSetErrorCallback(remember_glfw_error);
  GlfwSession glfw;
  if (!glfw.ok) return shell_failure("cannot start the window system");

  // The view is laid out in points; the window has as many pixels per point as the display
  // (1 at 100 % scaling), times the screenshot's zoom.
  const float zoom_asked = (screenshot ? screenshot->scale : 1.0f) * display_pixels_per_point();
  float zoom = bound_scale(zoom_asked, kLargestWindowSide);

  // The font atlas is baked on the other core while the window, its OpenGL context and the
  // renderer start. The future is declared after the atlas, so a failed start waits for the
  // baking before the atlas goes.
  auto atlas = std::make_unique<ImFontAtlas>();
  const float baked_zoom = zoom;
  std::future<std::vector<BakedFont>> baking = std::async(
      std::launch::async, [&atlas, baked_zoom] { return build_font_atlas(*atlas, baked_zoom); });

  const GlProfile* profile = nullptr;
  WindowPtr window = open_window(scaled_width(zoom), scaled_height(zoom), screenshot.has_value(),
                                 profile);
  if (!window) return shell_failure("cannot open the window");
  // A fallback that worked leaves the earlier attempts' errors behind; they explain nothing.
  g_last_glfw_error.clear();
  if (screenshot) glfwSetWindowPos(window.get(), kOffscreenPosition, kOffscreenPosition);
  set_window_icon(window.get());
  glfwMakeContextCurrent(window.get());
  glfwSwapInterval(0);
  // Installed before ImGui's, which call them in turn.
  RedrawRequest redraw;
  glfwSetWindowUserPointer(window.get(), &redraw);
  glfwSetWindowRefreshCallback(window.get(), ask_redraw);
  glfwSetWindowFocusCallback(window.get(), ask_redraw_on_focus);
  glfwSetFramebufferSizeCallback(window.get(), ask_redraw_on_size);
  glfwSetKeyCallback(window.get(), queue_focus_key);
  if (!screenshot) {
    glfwSetWindowContentScaleCallback(window.get(), follow_content_scale);
    // The window may have opened on a monitor other than the primary one.
    float x = 0, y = 0;
    glfwGetWindowContentScale(window.get(), &x, &y);
    follow_content_scale(window.get(), x, y);
  }

  OffscreenTarget offscreen;
  if (screenshot) {
    const float bounded = bound_scale(zoom, largest_renderable_side());
    if (bounded != zoom) {
      zoom = bounded;
      glfwSetWindowSize(window.get(), scaled_width(zoom), scaled_height(zoom));
    }
    if (!offscreen.create(scaled_width(zoom), scaled_height(zoom))) {
      return shell_failure("cannot create an off-screen framebuffer");
    }
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext(atlas.get());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  Renderer renderer;
  const bool platform_ready = ImGui_ImplGlfw_InitForOpenGL(window.get(), true);
  if (!platform_ready || !renderer.init(profile->glsl)) {
    baking.wait();
    if (platform_ready) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    return shell_failure("cannot start the renderer");
  }

  // Application creation.
  install_fonts(io, baking.get());
  if (zoom != baked_zoom) setup_fonts(io, zoom);
  GlyphSupply glyphs;
  setup_theme(ImGui::GetStyle());
  std::optional<Texture> key_art = setup_key_art();
  std::string install_text = default_install_location();
  // A screenshot run never uninstalls.
  const bool uninstall = options.uninstall && !screenshot;
  const bool live =
      !uninstall && !options.fixed_state && (!screenshot || is_live_state(screenshot->fake_state));
  auto state = std::make_shared<SharedState>();
  if (!live) {
    // The sample states belong to screenshot mode; the uninstall window shows what is installed.
    const LauncherState shown = options.fixed_state ? *options.fixed_state
                                : uninstall         ? installed_state(data_dir())
                                                    : make_sample_state(screenshot->fake_state);
    state->write([&](LauncherState& s) { s = shown; });
  }
  if (screenshot) {
    if (screenshot->fake_state == "setup_invalid_path") install_text = "X:\\Games\\Vantir Online";
    if (screenshot->install && !screenshot->install->empty()) {
      install_text = path_to_utf8(game_folder_for(utf8_to_path(*screenshot->install)));
    }
  }
  {
    LauncherApp app(state, std::move(install_text));
    app.key_art = std::move(key_art);
    if (screenshot) {
      app.screenshot_path = screenshot->screenshot_path;
      app.wait_for_settle = is_live_state(screenshot->fake_state);
      app.auto_install = screenshot->install.has_value();
    }
    if (screenshot) app.language_override = screenshot->language;
    app.load_settings();
    if (screenshot && !live) app.show_sample(make_sample_scene(screenshot->fake_state));
    if (uninstall) app.ask_to_uninstall_only();
    if (live) app.start_first_run();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point opened = Clock::now();
    std::optional<RgbaImage> taken;
    // The digest of the picture on screen; nothing is on screen yet.
    uint64_t shown = 0;
    bool on_screen = false;
    redraw.asked = true;
    while (!glfwWindowShouldClose(window.get())) {
      const Clock::time_point frame_start = Clock::now();
      glfwPollEvents();
      // On a monitor with another scale the window keeps its size in points: as many more
      // pixels, and fonts baked for them, so the view stays sharp.
      if (redraw.new_scale > 0) {
        const float wanted = bound_scale(redraw.new_scale, largest_renderable_side());
        redraw.new_scale = 0;
        if (wanted != zoom) {
          zoom = wanted;
          glfwSetWindowSize(window.get(), scaled_width(zoom), scaled_height(zoom));
          setup_fonts(io, zoom, glyphs.extra());
          renderer.reload_fonts_texture();
          on_screen = false;
        }
      }
      if (options.stats != nullptr) options.stats->zoom = zoom;
      renderer.new_frame();
      ImGui_ImplGlfw_NewFrame();
      apply_zoom(zoom);
      ImGui::NewFrame();

      FrameInput input;
      input.time = std::chrono::duration<double>(frame_start - opened).count();
      input.window = window.get();
      input.screenshot = std::move(taken);
      taken.reset();
      input.keys.swap(redraw.keys);
      ShellCommands commands;
      app.update(input, commands);
      ImGui::Render();

      // A frame that would paint the picture already on screen costs nothing more: no
      // rendering, no swap. Screenshots render every frame into their own target.
      const uint64_t digest = draw_data_digest(*ImGui::GetDrawData());
      const bool draw = screenshot || redraw.asked || !on_screen || shown != digest;
      if (draw) {
        redraw.asked = false;
        if (screenshot) offscreen.bind();
        glViewport(0, 0, scaled_width(zoom), scaled_height(zoom));
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        renderer.render(ImGui::GetDrawData());
        if (commands.screenshot) taken = offscreen.read();
        if (!screenshot) glfwSwapBuffers(window.get());
        shown = digest;
        on_screen = true;
      }
      if (options.stats != nullptr) {
        ++options.stats->frames;
        if (draw) ++options.stats->frames_drawn;
      }

      // Characters this frame's texts lacked join the atlas before the next frame.
      if (const MissingCodePoints missing = take_missing_code_points();
          !missing.empty() && glyphs.add(missing)) {
        setup_fonts(io, zoom, glyphs.extra());
        renderer.reload_fonts_texture();
        on_screen = false;
      }

      if (options.close_after_seconds > 0 && input.time >= options.close_after_seconds) {
        commands.close = true;
      }
      if (commands.close) glfwSetWindowShouldClose(window.get(), GLFW_TRUE);
      if (commands.close || commands.repaint_now) continue;
      // Wait only for what is left of the interval, so 33 ms really gives 30 frames a second.
      const auto elapsed = Clock::now() - frame_start;
      if (elapsed < commands.repaint_after) {
        glfwWaitEventsTimeout(
            std::chrono::duration<double>(commands.repaint_after - elapsed).count());
      }
    }
  }

  glfwSetWindowUserPointer(window.get(), nullptr);
  renderer.shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  return 0;
}

}  // namespace

const std::string& start_failure() {
  return g_start_failure;
}

int run_launcher(const std::optional<ScreenshotArgs>& screenshot, bool uninstall) {
  return run_shell(ShellOptions{screenshot, std::nullopt, 0, nullptr, uninstall});
}

int run_window_showing(const LauncherState& state, double seconds, WindowRunStats* stats) {
  return run_shell(ShellOptions{std::nullopt, state, seconds, stats, false});
}

}  // namespace vantir
