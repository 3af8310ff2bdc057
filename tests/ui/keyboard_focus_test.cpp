// The keyboard focus's rules as sequences of frames: which control Tab reaches, and what Enter,
// Space and Escape do with the focus, with nothing focused, and while a text field is edited.
#include <gtest/gtest.h>

#include <vector>

#include "ui/keyboard_focus.h"

namespace vantir {
namespace {

constexpr KeyPress kTab{FocusKey::Tab, false};
constexpr KeyPress kBackTab{FocusKey::Tab, true};
constexpr KeyPress kEnter{FocusKey::Enter, false};
constexpr KeyPress kSpace{FocusKey::Space, false};
constexpr KeyPress kEscape{FocusKey::Escape, false};

// A view like the install panel's: a text field, Browse, a disabled control, and the default
// action last.
struct View {
  static constexpr KeyboardFocus::Id kField = 11, kBrowse = 12, kOff = 13, kInstall = 14;
  KeyboardFocus focus;
  bool field_active = false;  // the toolkit's state of the text field

  // One frame; returns the controls the keyboard pressed.
  std::vector<KeyboardFocus::Id> frame(std::vector<KeyPress> keys = {}, bool click = false) {
    focus.begin_frame(keys, click);
    std::vector<KeyboardFocus::Id> pressed;
    if (focus.leaves_editing()) field_active = false;
    if (focus.control(kField, true)) pressed.push_back(kField);
    if (field_active) focus.editing(kField);
    for (const auto& [id, enabled, is_default] :
         {std::tuple{kBrowse, true, false}, {kOff, false, false}, {kInstall, true, true}}) {
      if (focus.control(id, enabled, is_default)) pressed.push_back(id);
    }
    focus.end_frame();
    return pressed;
  }
  KeyboardFocus::Id focused() const {
    for (const auto id : {kField, kBrowse, kOff, kInstall}) {
      if (focus.has_focus(id)) return id;
    }
    return 0;
  }
};

TEST(KeyboardFocus, TabAndShiftTabVisitEnabledControlsInOrderAndWrap) {
  View view;
  view.frame();  // the first frame only learns the controls
  const std::vector<std::pair<KeyPress, KeyboardFocus::Id>> steps = {
      {kTab, View::kField}, {kTab, View::kBrowse},      {kTab, View::kInstall},
      {kTab, View::kField}, {kBackTab, View::kInstall}, {kBackTab, View::kBrowse},
      {kEscape, 0},         {kBackTab, View::kInstall},
  };
  for (const auto& [key, expected] : steps) {
    EXPECT_TRUE(view.frame({key}).empty());
    EXPECT_EQ(view.focused(), expected);
  }
  // Two taps between two frames both count.
  view.frame({kTab, kTab});
  EXPECT_EQ(view.focused(), View::kBrowse);
}

TEST(KeyboardFocus, EnterAndSpacePressTheFocusedControlAndEnterAloneTheDefault) {
  View view;
  view.frame();
  EXPECT_EQ(view.frame({kSpace}), std::vector<KeyboardFocus::Id>{});
  EXPECT_EQ(view.frame({kEnter}), std::vector<KeyboardFocus::Id>{View::kInstall});
  EXPECT_EQ(view.focused(), 0u);  // pressing the default does not focus it

  view.frame({kTab, kTab});
  EXPECT_EQ(view.frame({kEnter}), std::vector<KeyboardFocus::Id>{View::kBrowse});
  EXPECT_EQ(view.frame({kSpace}), std::vector<KeyboardFocus::Id>{View::kBrowse});
  EXPECT_EQ(view.frame(), std::vector<KeyboardFocus::Id>{});

  // A pointer click hides the focus: Enter is the default's again.
  view.frame({}, true);
  EXPECT_EQ(view.focused(), 0u);
  EXPECT_EQ(view.frame({kEnter}), std::vector<KeyboardFocus::Id>{View::kInstall});
}

TEST(KeyboardFocus, AnEditedTextFieldKeepsItsKeysUntilTabLeavesIt) {
  View view;
  view.frame();
  view.frame({kTab});
  EXPECT_TRUE(view.focus.arrived(View::kField));
  view.field_active = true;  // the toolkit starts editing
  view.frame();
  for (const KeyPress key : {kEnter, kSpace, kEscape}) {
    EXPECT_TRUE(view.frame({key}).empty());
    EXPECT_EQ(view.focused(), View::kField);
  }
  view.frame({kTab});
  EXPECT_FALSE(view.field_active);
  EXPECT_EQ(view.focused(), View::kBrowse);

  // Clicked into with the pointer, the field takes the focus: Tab goes on from there.
  view.frame({}, true);
  view.field_active = true;
  view.frame();
  EXPECT_EQ(view.focused(), View::kField);
  view.frame({kTab});
  EXPECT_EQ(view.focused(), View::kBrowse);
}

TEST(KeyboardFocus, AControlThatGoesAwayTakesTheFocusWithIt) {
  KeyboardFocus focus;
  const auto frame = [&](std::vector<KeyPress> keys, bool retry_shown) {
    focus.begin_frame(keys, false);
    const bool pressed = focus.control(1, retry_shown, true);
    focus.end_frame();
    return pressed;
  };
  frame({}, true);
  frame({kTab}, true);
  EXPECT_TRUE(focus.has_focus(1));
  EXPECT_TRUE(frame({kEnter}, true));
  frame({}, false);  // the run started: no Retry
  frame({}, true);   // it failed again
  EXPECT_FALSE(focus.has_focus(1));
}

// A menu opened from the keyboard: Escape is seen even while a field is edited, and the first
// control of the next frame takes the focus.
TEST(KeyboardFocus, EscapeIsSeenInAFieldAndAMenuTakesTheFocus) {
  View view;
  view.frame();
  view.field_active = true;
  view.frame({kTab});
  EXPECT_EQ(view.focused(), View::kField);
  view.frame({kEscape});
  EXPECT_TRUE(view.focus.escaped());
  EXPECT_EQ(view.focused(), View::kField);  // the field keeps its focus
  view.frame();
  EXPECT_FALSE(view.focus.escaped());

  view.field_active = false;
  view.frame({kEscape});
  view.focus.focus_first_next_frame();
  view.frame();
  EXPECT_EQ(view.focused(), View::kField);
  EXPECT_EQ(view.frame({kSpace}), std::vector<KeyboardFocus::Id>{View::kField});
}

// The opener is the control pressed last, by key or pointer; the focus goes back to it only
// if it is still there when the menu has closed.
TEST(KeyboardFocus, AClosedMenuGivesTheFocusBackToItsOpener) {
  View view;
  view.frame();
  view.focus.clicked(View::kBrowse);  // the pointer pressed Browse: no focus, but the opener
  EXPECT_EQ(view.focused(), 0u);
  EXPECT_EQ(view.focus.last_pressed(), View::kBrowse);
  view.focus.focus_next_frame(view.focus.last_pressed());
  view.frame();
  EXPECT_EQ(view.focused(), View::kBrowse);
  EXPECT_EQ(view.frame({kSpace}), std::vector<KeyboardFocus::Id>{View::kBrowse});

  view.frame({kEscape});
  view.focus.focus_next_frame(View::kOff);  // disabled by now: nothing takes the focus
  view.frame();
  EXPECT_EQ(view.focused(), 0u);
  view.frame();
  EXPECT_EQ(view.focused(), 0u);
}

}  // namespace
}  // namespace vantir
