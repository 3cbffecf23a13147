#pragma once
// Pointer moves over a page, paced. A page's hover styles need to know where
// the pointer is, not each of its moves, while every move handed to a web
// view costs its web process and this one a few milliseconds of CPU whatever
// the page does with it (WebKitGTK 2.50, measured even on an empty page).
// Moves reach the page at most once an interval: the first after a pause at
// once, the last one held when due, so that the page ends where the pointer
// ends. A move with a button held (a drag) goes at once, and anything else
// (a press, a scroll, the pointer leaving) goes after the held move.

#include "base/clock.hpp"

#include <chrono>
#include <optional>

namespace corvane::shell {

class MotionPacing {
public:
    // Ten moves a second while the pointer moves on.
    static constexpr std::chrono::milliseconds kInterval{100};

    // Whether a move at `now` goes to the page now; else it is held, in
    // place of the one held before, until due().
    bool pass(MonoTime now, bool button_held);
    // When the held move is due; none while none is held.
    [[nodiscard]] std::optional<MonoTime> due() const;
    // The held move went to the page at `now`: at its due time, or first,
    // before another event.
    void sent_held(MonoTime now);

private:
    std::optional<MonoTime> last_sent_;
    bool holding_ = false;
};

}  // namespace corvane::shell
