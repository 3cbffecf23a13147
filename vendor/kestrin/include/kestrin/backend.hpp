#pragma once
// The platform layer of input sharing: capture, synthesis, the cursor and
// the displays of this desktop. Two implementations: X11 (x11.hpp) and an
// in-process fake for tests (fake.hpp). Each group of operations is called
// from one thread, as marked; the X11 backend gives each its own connection.

#include "kestrin/event.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin {

using Callback = std::function<Verdict(const Captured&)>;

// One monitor: the system's numeric id as text, its name, its rectangle.
struct Monitor {
    std::string id;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The keyboard's lock keys, as the desktop holds them.
struct LockState {
    bool caps = false;
    bool num = false;
    friend bool operator==(const LockState&, const LockState&) = default;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Capture thread. Hands every event to `callback` until stop_grab() or a
    // failure; none when stopped. On return nothing is held exclusively.
    virtual std::optional<GrabError> grab(Callback callback) = 0;
    // Any thread: ends the running grab() (and one started later).
    virtual void stop_grab() = 0;
    // Any thread: while true, the running grab() holds keyboard and pointer
    // so that local applications see nothing. A refused hold ends grab()
    // with an error.
    virtual void set_exclusive(bool exclusive) = 0;
    // Capture thread, from grab()'s callback: takes (true) or ends the hold
    // before the next event is read; false when another program's grab
    // refuses it, and then nothing is held and grab() goes on. Outside a
    // grab() it only records what set_exclusive records.
    virtual bool hold(bool exclusive) = 0;

    // Injection thread. Whether this desktop lets the program post input at
    // all, asked before each injection.
    virtual bool can_inject() = 0;
    virtual Posted simulate(const EventType& event) = 0;
    // Releases every key and button that this desktop's synthetic devices
    // hold, as a run that ended without releasing them leaves them.
    virtual void release_posted() = 0;
    virtual void set_lock_state(LockState state) = 0;
    // 0, or the system's error code.
    virtual int warp(double x, double y) = 0;
    // Acts only when `visible` differs from the last value set.
    virtual void set_cursor_visible(bool visible) = 0;
    virtual std::optional<std::pair<double, double>> pointer_position() = 0;

    // Any thread. Empty when the monitors cannot be read.
    virtual std::vector<Monitor> monitors() = 0;
    // Any thread; none when the keyboard cannot be read.
    virtual std::optional<LockState> lock_state() = 0;
    // One watching thread: returns when the displays changed (true), when
    // woken (wake_display_watch) or once `timeout` passed (false); without a
    // timeout it waits for either of the first two.
    virtual bool wait_for_display_change(std::optional<std::chrono::milliseconds> timeout) = 0;
    // Any thread: ends the wait in progress, or the next one, early.
    virtual void wake_display_watch() = 0;
};

}  // namespace kestrin
