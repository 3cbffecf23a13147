#pragma once
// Pointer moves over a page, paced. A page's hover styles need to know where
// the pointer is, not each of its moves, while every move handed to a web
// view costs its web process and this one a few milliseconds of CPU whatever
// the page does with it (WebKitGTK 2.50, measured even on an empty page: each
// keeps it drawing frames for some half a second after).
// Moves reach the page at most once an interval: the first after a pause at
// once, the last one held when due (or as soon as the pointer rests), so that
// the page ends where the pointer ends. A move with a button held (a drag)
// goes at once, and anything else (a press, a scroll, the pointer leaving)
// goes after the held move. Moves injected for another computer (a member
// controlling this one moves its pointer all day, often across the window)
// reach the page once a second while they go on; a local mouse's ten times.

#include "base/clock.hpp"

#include <chrono>
#include <optional>

namespace corvane::shell {

class MotionPacing {
public:
    // Ten moves a second while the pointer moves on.
    static constexpr std::chrono::milliseconds kInterval{100};
    // Injected moves: one a second.
    static constexpr std::chrono::milliseconds kInjectedInterval{1000};

    // Whether a move at `now` goes to the page now; else it is held, in
    // place of the one held before, until due().
    bool pass(MonoTime now, bool button_held, bool injected = false);
    // When the held move is due; none while none is held.
    [[nodiscard]] std::optional<MonoTime> due() const;
    // The held move went to the page at `now`: at its due time, or first,
    // before another event or as the pointer came to rest.
    void sent_held(MonoTime now);

private:
    std::optional<MonoTime> last_sent_;
    std::chrono::milliseconds interval_ = kInterval;  // of the newest move
    bool holding_ = false;
};

}  // namespace corvane::shell
