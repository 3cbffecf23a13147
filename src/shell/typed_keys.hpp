#pragma once
// Keys typed into a page, filtered before the toolkit. Each key a web view
// is handed costs its web process and this one about half a millisecond
// whatever the page does with it (WebKitGTK 2.50, measured on a page of one
// paragraph): a member typing into this computer while the program's window
// has the focus costs four times what it costs elsewhere. A page whose focus
// is in no text field has no use for a plain character (no Control, Alt or
// Super held; not Space, which presses a button): such a key stops at the
// window. Every other key goes on: Tab, Escape, Return, Space, the arrows,
// shortcuts, the modifiers, and any key while the focus is in a text field
// or a list.
// The page says where its focus is as it moves, and again after each press
// it gets; a press of the pointer or a key the page got may move the focus
// before the page has said so, and after either every key goes on until the
// page has said again and kSettle has passed (a page slow to answer, or one
// that never does, loses no key). A modifier alone or a plain character
// moves no focus of the page, and restarts no wait. A page that has not said
// keeps every key.

#include "base/clock.hpp"

#include <chrono>
#include <optional>
#include <set>

namespace corvane::shell {

class TypedKeys {
public:
    static constexpr std::chrono::milliseconds kSettle{1000};

    enum class Key {
        Character,  // types a character other than a space, with no Control, Alt or Super held
        Modifier,   // Shift, Control, Alt, Super and the like, alone
        Other,
    };

    // What the page said: whether its focus takes typed text.
    void page_takes_text(bool takes) {
        takes_text_ = takes;
        awaiting_ = false;
    }
    // A press of the pointer on the page.
    void pointer_pressed(MonoTime now) { may_move_focus(now); }
    // Whether the press of `keycode` goes to the page.
    bool pass_press(MonoTime now, unsigned keycode, Key key);
    // Whether its release goes: when its press went.
    bool pass_release(unsigned keycode);

private:
    void may_move_focus(MonoTime now) {
        unsettled_until_ = now + kSettle;
        awaiting_ = true;
    }

    bool takes_text_ = true;
    bool awaiting_ = false;  // the page has not said since a press that may move its focus
    std::optional<MonoTime> unsettled_until_;
    std::set<unsigned> passed_;  // keys down whose press went to the page
};

}  // namespace corvane::shell
