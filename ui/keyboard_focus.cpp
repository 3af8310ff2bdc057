// The focus's rules, free of the toolkit so that they can be tested as a table of key presses.
#include "ui/keyboard_focus.h"

#include <algorithm>

namespace vantir {

// Turns queued key presses into focus moves and presses, working one frame behind the drawing: Tab
// walks order_, built by the previous frame's control() calls, while this frame's calls fill
// next_order_. Each frame runs begin_frame, then the view's control() and editing() calls, then
// end_frame, which swaps the lists. Enter and Space are only recorded here; the matching control()
// call reports them.
void KeyboardFocus::begin_frame(std::span<const KeyPress> keys, bool pointer_clicked) {
  pressed_ = 0;
  press_default_ = false;
  arrived_ = false;
  leaves_editing_ = false;
  escaped_ = false;
  if (pointer_clicked) focus_ = 0;
  for (const KeyPress& press : keys) {
    switch (press.key) {
      case FocusKey::Tab:
        leaves_editing_ = leaves_editing_ || editing_;
        // Cleared at once, so an Enter queued behind this Tab presses the newly reached control.
        editing_ = false;
        move(press.shift ? -1 : 1);
        break;
      case FocusKey::Enter:
        if (editing_) break;
        if (focus_ != 0) {
          pressed_ = focus_;
        } else {
          press_default_ = true;
        }
        break;
      case FocusKey::Space:
        if (!editing_ && focus_ != 0) pressed_ = focus_;
        break;
      case FocusKey::Escape:
        escaped_ = true;
        if (!editing_) focus_ = 0;
        break;
    }
  }
}

void KeyboardFocus::move(int step) {
  if (order_.empty()) {
    focus_ = 0;
    return;
  }
  const auto at = std::find(order_.begin(), order_.end(), focus_);
  const int size = static_cast<int>(order_.size());
  int index = 0;
  if (at == order_.end()) {
    index = step > 0 ? 0 : size - 1;
  } else {
    // Adding size keeps a backward step in range: of 3 controls, index 0 with step -1 gives (-1 +
    // 3) % 3 = 2.
    index = ((static_cast<int>(at - order_.begin()) + step) % size + size) % size;
  }
  focus_ = order_[static_cast<size_t>(index)];
  arrived_ = true;
}

bool KeyboardFocus::control(Id id, bool enabled, bool default_action) {
  if (!enabled || id == 0) return false;
  next_order_.push_back(id);
  if (id == pressed_) {
    last_pressed_ = id;
    return true;
  }
  if (default_action && press_default_) {
    // Used up by the first taker, so one Enter cannot press two defaults.
    press_default_ = false;
    last_pressed_ = id;
    return true;
  }
  return false;
}

void KeyboardFocus::editing(Id id) {
  focus_ = id;
  editing_now_ = true;
}

void KeyboardFocus::end_frame() {
  order_.swap(next_order_);
  next_order_.clear();
  // Editing lasts only while editing() is called again every frame.
  editing_ = editing_now_;
  editing_now_ = false;
  // With no controls registered, the request waits for a later frame.
  if (focus_first_ && !order_.empty()) {
    focus_first_ = false;
    focus_ = order_.front();
    return;
  }
  if (wanted_ != 0) {
    if (std::find(order_.begin(), order_.end(), wanted_) != order_.end()) focus_ = wanted_;
    wanted_ = 0;
  }
  if (std::find(order_.begin(), order_.end(), focus_) == order_.end()) focus_ = 0;
}

}  // namespace vantir
