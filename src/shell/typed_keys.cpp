#include "shell/typed_keys.hpp"

namespace corvane::shell {

bool TypedKeys::pass_press(MonoTime now, unsigned keycode, Key key) {
    const bool unsettled = awaiting_ || (unsettled_until_ && now < *unsettled_until_);
    // A key held since a press that went keeps its release due to the page.
    if (key == Key::Character && !takes_text_ && !unsettled) return false;
    // What the page does with the key may move its focus.
    if (key == Key::Other) may_move_focus(now);
    passed_.insert(keycode);
    return true;
}

bool TypedKeys::pass_release(unsigned keycode) { return passed_.erase(keycode) > 0; }

}  // namespace corvane::shell
