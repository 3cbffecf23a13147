#pragma once
// Which captured events this process posted itself. The desktop marks no
// event with its sender, so the synthesis side notes every event just before
// posting it and the capture side takes the oldest matching note: keys and
// buttons by code and direction, pointer moves in order. A note taken drops
// the older ones of the same key, button or pointer, whose events would have
// come first: a press of a key already down, which the server swallows,
// leaves no note behind. Notes expire, so an injection the desktop never
// echoed cannot hide later physical input for long. A physical event identical to one posted at the same moment may be
// taken for it (the server orders two clients' requests as it likes): the
// two then only trade places. No I/O; one lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kestrin {

class InjectionLedger {
public:
    enum class Kind : std::uint8_t { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion };
    using Clock = std::chrono::steady_clock;
    static constexpr auto kExpiry = std::chrono::seconds(1);
    static constexpr std::size_t kLimit = 4096;

    void note(Kind kind, std::uint32_t code, Clock::time_point now);
    // True, and the note is gone, when this process posted the event.
    bool take(Kind kind, std::uint32_t code, Clock::time_point now);

private:
    struct Note {
        Kind kind;
        std::uint32_t code;
        Clock::time_point at;
    };
    std::mutex mutex_;
    std::deque<Note> notes_;  // oldest first
};

}  // namespace kestrin
