// The frame update and the main view on a headless ImGui context with the real fonts: phase
// reactions, the screenshot step's frame counting, Retry, and texts of any length staying on
// the canvas.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/appearance.h"
#include "app/launcher_app.h"
#include "app/sample_states.h"
#include "support/scoped_env.h"
#include "support/worker_wait.h"
#include "release/local_records.h"
#include "ui/main_view.h"

namespace vantir {
namespace {

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    setup_fonts(io, 1.0f);
    setup_theme(ImGui::GetStyle());
    io.DisplaySize = {960, 540};
    io.DeltaTime = 1.0f / 30;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantir-frame-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A run started by these tests fails at once instead of going online.
    env_.set("VANTIR_LAUNCHER_BASE", "http://127.0.0.1:9/")
        .set("VANTIR_LAUNCHER_DATA", dir_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static LauncherApp make_app(const LauncherState& state) {
    auto shared = std::make_shared<SharedState>();
    shared->write([&](LauncherState& s) { s = state; });
    return LauncherApp(shared, "/home/player/.local/share/VantirOnline/game");
  }

  static ShellCommands frame(LauncherApp& app, FrameInput input = {}) {
    ImGui::NewFrame();
    ShellCommands commands;
    app.update(input, commands);
    ImGui::Render();
    return commands;
  }

  test::ScopedEnv env_;
  std::filesystem::path dir_;
};

TEST_F(FrameTest, PhaseDecidesCloseAndRepaintInterval) {
  // While the new launcher is still awaited the window stays, showing Restarting; once it
  // shows its own window this one closes.
  LauncherState restarting;
  restarting.phase = Phase::Restarting;
  LauncherApp waiting = make_app(restarting);
  const ShellCommands awaiting = frame(waiting);
  EXPECT_FALSE(awaiting.close);
  EXPECT_EQ(awaiting.repaint_after, std::chrono::milliseconds(33));
  restarting.handed_over = true;
  LauncherApp closing = make_app(restarting);
  const ShellCommands on_restart = frame(closing);
  EXPECT_TRUE(on_restart.close);
  EXPECT_EQ(on_restart.repaint_after, std::chrono::milliseconds(33));
  EXPECT_FALSE(on_restart.repaint_now);

  LauncherApp ready = make_app(make_sample_state("ready"));
  const ShellCommands idle = frame(ready);
  EXPECT_FALSE(idle.close);
  EXPECT_EQ(idle.repaint_after, std::chrono::milliseconds(100));
}

TEST_F(FrameTest, AutomaticInstallFiresOnceAndResetsTheState) {
  LauncherApp app = make_app(make_sample_state("setup"));
  app.auto_install = true;
  frame(app);
  EXPECT_FALSE(app.auto_install);
  // The reset happened before the new run: the sample's prompt is gone.
  EXPECT_NE(app.state()->snapshot().status, make_sample_state("setup").status);
  EXPECT_TRUE(test::wait_for_workers(app.state()));
}

TEST_F(FrameTest, ScreenshotIsAskedForInTheFifthCountedFrame) {
  LauncherApp app = make_app(make_sample_state("ready"));
  app.screenshot_path = (dir_ / "shot.png").string();
  for (int i = 1; i <= 6; ++i) {
    const ShellCommands commands = frame(app);
    EXPECT_EQ(commands.screenshot, i == 5) << i;
    EXPECT_TRUE(commands.repaint_now);
    EXPECT_FALSE(commands.close);
  }
  // The picture arrives with a later frame: written, then the window closes.
  FrameInput input;
  input.screenshot = RgbaImage{2, 1, std::vector<uint8_t>(8, 200)};
  EXPECT_TRUE(frame(app, input).close);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "shot.png"));

  // A live run counts only once settled.
  LauncherApp live = make_app(LauncherState{});
  live.screenshot_path = (dir_ / "live.png").string();
  live.wait_for_settle = true;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(frame(live).screenshot);
  EXPECT_EQ(live.frames_counted, 0u);
}

TEST_F(FrameTest, RetryResetsTheStateAndStartsARun) {
  LauncherApp app = make_app(make_sample_state("failed"));
  frame(app);  // lays the button out
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = {654, 488};  // the Retry button's centre
  frame(app);
  io.MouseDown[0] = true;
  frame(app);
  io.MouseDown[0] = false;
  frame(app);
  io.MousePos = {-FLT_MAX, -FLT_MAX};
  const LauncherState after = app.state()->snapshot();
  EXPECT_NE(after.status, make_sample_state("failed").status);
  EXPECT_EQ(after.game_version, "");  // the reset cleared the sample's version and news
  EXPECT_TRUE(test::wait_for_workers(app.state()));
}

// Presses the action button with the pointer over a few frames.
void click_action_button(LauncherApp& app, ShellCommands (*frame)(LauncherApp&, FrameInput)) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = {836, 488};
  frame(app, {});
  io.MouseDown[0] = true;
  frame(app, {});
  io.MouseDown[0] = false;
  frame(app, {});
  io.MousePos = {-FLT_MAX, -FLT_MAX};
}

TEST_F(FrameTest, ActionButtonPausesAndResumesTheDownload) {
  LauncherApp app = make_app(make_sample_state("downloading"));
  frame(app);
  click_action_button(app, &FrameTest::frame);
  EXPECT_TRUE(app.control()->paused());
  // The run follows: paused, the button asks to resume.
  app.state()->write([](LauncherState& s) {
    s.paused = true;
    s.status = "Paused";
  });
  click_action_button(app, &FrameTest::frame);
  EXPECT_FALSE(app.control()->paused());
}

// Key presses, one frame each, as the shell queues them.
void keys(LauncherApp& app, ShellCommands (*frame)(LauncherApp&, FrameInput),
          std::initializer_list<KeyPress> presses) {
  for (const KeyPress& press : presses) {
    FrameInput input;
    input.keys = {press};
    frame(app, input);
    frame(app, {});  // a key's effect can take one more frame
  }
}

constexpr KeyPress kTab{FocusKey::Tab, false}, kBackTab{FocusKey::Tab, true};
constexpr KeyPress kEnter{FocusKey::Enter, false}, kSpace{FocusKey::Space, false};
constexpr KeyPress kEscape{FocusKey::Escape, false};

TEST_F(FrameTest, SpaceOnPauseKeepsTheFocusSoASecondSpaceResumes) {
  LauncherApp app = make_app(make_sample_state("downloading"));
  frame(app);
  keys(app, &FrameTest::frame, {kTab, kSpace});
  EXPECT_TRUE(app.control()->paused());
  app.state()->write([](LauncherState& s) {
    s.paused = true;
    s.status = "Paused";
  });
  keys(app, &FrameTest::frame, {kSpace});
  EXPECT_FALSE(app.control()->paused());
  // Enter with nothing focused neither pauses nor resumes.
  keys(app, &FrameTest::frame, {kEscape, kEnter});
  EXPECT_FALSE(app.control()->paused());
}

TEST_F(FrameTest, AStrayEnterNeverStartsAnInstallAndAClosedMenuGivesTheFocusBack) {
  const LauncherState setup = make_sample_state("setup");
  LauncherApp app = make_app(setup);
  frame(app);
  keys(app, &FrameTest::frame, {kEnter});
  EXPECT_EQ(app.state()->snapshot(), setup);

  // Menu is the last control. Each way of closing the menu from the keyboard leaves the focus
  // on it: Enter then opens the menu again instead of pressing anything else.
  const std::vector<std::vector<KeyPress>> closings = {
      {kEscape},
      // The first entry that can be used here opens the speed-limit dialog; it closes with
      // Escape, or with Cancel after the check box and the field.
      {kEnter, kEscape},
      {kEnter, kTab, kTab, kEnter},
  };
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.size());
    keys(app, &FrameTest::frame, {kBackTab, kEnter});
    ASSERT_EQ(app.overlay(), Overlay::Menu);
    for (const KeyPress& press : closing) keys(app, &FrameTest::frame, {press});
    ASSERT_EQ(app.overlay(), Overlay::None);
    keys(app, &FrameTest::frame, {kEnter});
    EXPECT_EQ(app.overlay(), Overlay::Menu);
    keys(app, &FrameTest::frame, {kEscape, kEscape});  // closes it; the second drops the focus
    EXPECT_EQ(app.overlay(), Overlay::None);
  }
  EXPECT_EQ(app.state()->snapshot(), setup);
}

TEST_F(FrameTest, RateAppearsAfterAFewSecondsAndClearsWhilePaused) {
  LauncherState state = make_sample_state("downloading");
  state.downloaded_bytes = 0;
  state.total_bytes = uint64_t{1240} << 20;
  LauncherApp app = make_app(state);
  auto rate_at = [&](double time, uint64_t downloaded, bool paused = false) {
    app.state()->write([&](LauncherState& s) {
      s.downloaded_bytes = downloaded;
      s.paused = paused;
    });
    FrameInput input;
    input.time = time;
    frame(app, input);
    return app.shown_rate();
  };
  EXPECT_EQ(rate_at(1.0, 0), "");
  EXPECT_EQ(rate_at(2.0, 10 << 20), "");
  // 40 MB over 4 s: 10 MB/s, with 1200 MB left.
  EXPECT_EQ(rate_at(5.0, 40 << 20), "10.0 MB/s \u00b7 2 min left");
  EXPECT_EQ(rate_at(6.0, 50 << 20, /*paused=*/true), "");
  // After the pause the history starts again.
  EXPECT_EQ(rate_at(60.0, 50 << 20), "");
  EXPECT_EQ(rate_at(61.0, 60 << 20), "");
}

TEST_F(FrameTest, SpeedLimitDialogRefusesZeroAndAppliesAtOnce) {
  LauncherApp app = make_app(make_sample_state("ready"));
  SampleScene scene;
  scene.cover = SampleScene::Cover::SpeedLimit;
  scene.speed_limit = uint64_t{5} << 20;
  app.show_sample(scene);
  auto save = [&](const std::string& text) {
    app.speed_limit.text = text;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = {516, 359};  // Save
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    io.MousePos = {-FLT_MAX, -FLT_MAX};
  };
  save("0");
  EXPECT_EQ(app.speed_limit.error, "A speed limit must be more than 0 MB/s.");
  EXPECT_EQ(app.overlay(), Overlay::SpeedLimit);
  EXPECT_EQ(app.control()->max_rate(), uint64_t{5} << 20);

  save("2.5");
  EXPECT_EQ(app.overlay(), Overlay::None);
  EXPECT_EQ(app.control()->max_rate(), 2621440u);
  // Kept for the next start; a damaged record is no limit at all.
  LauncherApp next = make_app(make_sample_state("ready"));
  next.load_settings();
  EXPECT_EQ(next.control()->max_rate(), 2621440u);
  std::ofstream(dir_ / "settings.json") << R"({"max_download_rate": 5)";
  LauncherApp damaged = make_app(make_sample_state("ready"));
  damaged.load_settings();
  EXPECT_EQ(damaged.control()->max_rate(), std::nullopt);
}

TEST(StatusHeading, AGameThatWouldNotStartIsNoFailedUpdate) {
  struct Case {
    Phase phase;
    bool game_start_failed;
    std::string_view heading;
  };
  const Case cases[] = {
      {Phase::Failed, true, "Could not start the game"},
      {Phase::Failed, false, "Update failed"},
      {Phase::Ready, false, "Ready to play"},
      {Phase::Checking, true, "Checking for updates"},  // a flag a new run has not reset
  };
  for (const Case& c : cases) {
    LauncherState state;
    state.phase = c.phase;
    state.game_start_failed = c.game_start_failed;
    EXPECT_EQ(status_heading(state), c.heading) << phase_name(c.phase);
  }
}

// No xdg-open on the search path: the notice names what is missing, not the folder.
TEST_F(FrameTest, OpenGameFolderWithoutAnOpenerSaysWhatIsMissing) {
  const std::filesystem::path game = dir_ / "game";
  std::filesystem::create_directories(game);
  ASSERT_TRUE(save_install_config(dir_, game).ok());
  std::filesystem::create_directories(dir_ / "empty-bin");
  test::ScopedEnv path;
  path.set("PATH", (dir_ / "empty-bin").string());
  LauncherApp app = make_app(make_sample_state("ready"));
  frame(app);
  // Menu, then its third entry.
  keys(app, &FrameTest::frame, {kBackTab, kEnter, kTab, kTab, kEnter});
  EXPECT_EQ(app.overlay(), Overlay::None);
  std::string notice;
  for (int i = 0; i < 500 && notice.empty(); ++i) {
    notice = app.state()->snapshot().notice;
    if (notice.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(notice, "Cannot open " + game.string() +
                        ": no program to open folders is installed (xdg-open, from the package "
                        "xdg-utils, was not found).");
  // The keys are back on Menu.
  keys(app, &FrameTest::frame, {kEnter});
  EXPECT_EQ(app.overlay(), Overlay::Menu);
}

// Typed into the real field: "2,5" keeps its comma, letters reach Save's refusal.
TEST_F(FrameTest, SpeedLimitFieldTakesWhatIsTypedAndSaveSaysWhatItRefuses) {
  LauncherApp app = make_app(make_sample_state("ready"));
  ImGuiIO& io = ImGui::GetIO();
  const struct {
    const char* typed;
    std::optional<uint64_t> limit;  // none: refused
    const char* error;
  } cases[] = {
      {"2,5", 2621440, ""},
      {"abc", std::nullopt, "\"abc\" is not a speed: type MB/s as a number, for example 5 or 2.5."},
      {"0", std::nullopt, "A speed limit must be more than 0 MB/s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    app.control()->set_max_rate(std::nullopt);
    // The field edits its own copy while active: empty it before it starts.
    app.speed_limit.text.clear();
    if (app.overlay() == Overlay::None) {
      SampleScene scene;
      scene.cover = SampleScene::Cover::SpeedLimit;
      app.show_sample(scene);
      app.speed_limit.text.clear();
      frame(app);
      keys(app, &FrameTest::frame, {kTab, kTab});  // the check box, then the field
    } else {
      keys(app, &FrameTest::frame, {kEnter});  // the field still has the focus: edit again
    }
    io.AddInputCharactersUTF8(c.typed);
    frame(app);
    frame(app);
    EXPECT_EQ(app.speed_limit.text, c.typed);
    io.KeysDown[ImGuiKey_Enter] = true;  // Enter in the field saves
    frame(app);
    io.KeysDown[ImGuiKey_Enter] = false;
    frame(app);
    EXPECT_EQ(app.control()->max_rate(), c.limit);
    EXPECT_EQ(app.speed_limit.error, c.error);
    EXPECT_EQ(app.overlay(), c.limit ? Overlay::None : Overlay::SpeedLimit);
  }
}

TEST_F(FrameTest, TextsOfAnyLengthStayOnTheCanvas) {
  const std::string word(3000, 'W');
  const std::string hostile = "Begin " + word + "\nsecond row \xF0\x9F\x90\x89 \xEF\xBF\xBD " +
                              std::string(2000, 'x') + " end";
  LauncherState state = make_sample_state("downloading");
  state.game_version = hostile;
  state.notice = hostile;
  state.status = hostile;
  state.patch_notes.assign(2000, hostile);
  state.patch_notes.push_back("");
  for (const Phase phase : {Phase::Checking, Phase::Downloading, Phase::Ready, Phase::Failed,
                            Phase::Restarting, Phase::ChooseInstallLocation}) {
    state.phase = phase;
    LauncherApp app = make_app(state);
    for (int i = 0; i < 3; ++i) frame(app);
    // Everything painted with the whole canvas as its clip rectangle lies on the canvas
    // (the list's entries are clipped to the list instead).
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.ClipRect.x > 0 || cmd.ClipRect.y > 0 || cmd.ClipRect.z < 960 ||
            cmd.ClipRect.w < 540) {
          continue;
        }
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
          const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
          ASSERT_TRUE(v.pos.x >= -1 && v.pos.x <= 961 && v.pos.y >= -1 && v.pos.y <= 544)
              << phase_name(phase) << " " << v.pos.x << "," << v.pos.y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantir
