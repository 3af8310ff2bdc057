// Keyboard focus over the window's controls: Tab and Shift+Tab move it in the order the view
// draws them, Enter or Space presses the focused control, and Enter with nothing focused
// presses the default action.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantir {

enum class FocusKey : uint8_t { Tab, Enter, Space, Escape };

// One key press as the window system reported it, with the Shift state of that moment: a
// quick tap can come and go between two frames, so presses are queued, not sampled.
struct KeyPress {
  FocusKey key = FocusKey::Tab;
  bool shift = false;
  bool operator==(const KeyPress&) const = default;
};

// The toolkit's own keyboard navigation stays off: it cannot reach into the child areas of the
// install panel, and Tab in it only visits text fields. Controls are known by their toolkit
// identifiers; this class needs nothing else of the toolkit.
class KeyboardFocus {
 public:
  using Id = uint32_t;

  // Before the view: applies this frame's presses. Tab moves over the controls that the last
  // frame registered; a pointer click hides the focus until the next Tab.
  void begin_frame(std::span<const KeyPress> keys, bool pointer_clicked);
  // After the view: this frame's controls become the tab order; a focused control that is gone
  // or disabled loses the focus.
  void end_frame();

  // One control, in tab order. Disabled controls are passed over. True when the keyboard
  // pressed it this frame: Enter or Space while it has the focus, or Enter with nothing
  // focused when it is the default action. A control pressed by key keeps the focus, also
  // when its label changes (Pause, Resume) as long as its identifier stays.
  bool control(Id id, bool enabled, bool default_action = false);
  // A control pressed with the pointer this frame: it does not take the focus (a click hides
  // it), but it counts as the control pressed last.
  void clicked(Id id) { last_pressed_ = id; }
  // The control pressed last, by key or pointer; 0 before any.
  Id last_pressed() const { return last_pressed_; }
  // A text field that is being edited has the focus and keeps Enter, Space and Escape to itself.
  void editing(Id id);

  bool has_focus(Id id) const { return id != 0 && focus_ == id; }
  // Tab reached this control this frame (a text field then starts editing).
  bool arrived(Id id) const { return has_focus(id) && arrived_; }
  // Tab left the text field being edited this frame: the field must stop editing.
  bool leaves_editing() const { return leaves_editing_; }
  // Escape was pressed this frame, also inside a text field: it closes menus and dialogs.
  bool escaped() const { return escaped_; }
  // A menu or dialog opened from the keyboard: its first control takes the focus once it has
  // registered, so the keys go on where the eyes go.
  void focus_first_next_frame() { focus_first_ = true; }
  // A menu or dialog closed from the keyboard: the control that opened it takes the focus back
  // once it has registered again, so that the next Enter presses it rather than the default.
  // Nothing happens when that control is gone or disabled by then.
  void focus_next_frame(Id id) { wanted_ = id; }

 private:
  void move(int step);

  std::vector<Id> order_;       // the last frame's enabled controls, in drawing order
  std::vector<Id> next_order_;  // this frame's, as they register
  Id focus_ = 0;
  Id pressed_ = 0;
  bool press_default_ = false;
  bool arrived_ = false;
  bool editing_ = false;  // the focused text field was being edited in the last frame
  bool editing_now_ = false;
  bool leaves_editing_ = false;
  bool escaped_ = false;
  bool focus_first_ = false;
  Id wanted_ = 0;
  Id last_pressed_ = 0;
};

}  // namespace vantir
