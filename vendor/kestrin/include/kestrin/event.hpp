#pragma once
// kestrin's event record: what the capture side reports for every keyboard
// and pointer event of this computer and what the synthesis side posts.
// Keys and buttons use the group's platform-neutral vocabulary.

#include "protocol/wire/vocabulary.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace kestrin {

using Key = corvane::protocol::Key;
using KeyName = corvane::protocol::KeyName;
using Button = corvane::protocol::Button;
using ButtonName = corvane::protocol::ButtonName;

struct KeyPress {
    Key key;
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
};
struct KeyRelease {
    Key key;
    friend bool operator==(const KeyRelease&, const KeyRelease&) = default;
};
struct ButtonPress {
    Button button;
    friend bool operator==(const ButtonPress&, const ButtonPress&) = default;
};
struct ButtonRelease {
    Button button;
    friend bool operator==(const ButtonRelease&, const ButtonRelease&) = default;
};
// The pointer location in global desktop pixels.
struct MouseMove {
    double x = 0;
    double y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
// Notches: positive delta_y scrolls up, positive delta_x scrolls left.
struct Wheel {
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};

using EventType = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct Event {
    std::chrono::system_clock::time_point time;
    EventType event_type;
};

// What the capture side knows of an event besides the event itself.
struct EventMetadata {
    // A pointer move that moves the pointer (not one of scroll valuators
    // alone), and by how many whole desktop pixels: a relative device's
    // motion, an absolute device's change of position (0 on its first).
    bool has_delta = false;
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
    // Posted by this process's synthesis side; such a move is only
    // recognised and carries no location.
    bool injected = false;
    // From a device that reports where it is (a tablet, a pen, a touch
    // screen, a virtual machine's pointer): the move's location is its position.
    bool absolute = false;
    // A key or button that the server delivered before the latest change of
    // the hold, which capture may read after it: to local applications
    // although the hold is now taken, or to the hold although it has ended.
    bool before_hold_change = false;
    // No event: the desktop's screen locker wants the keyboard, and the hold
    // was given up for it (the event is a MouseMove at the pointer).
    bool locking = false;
};

struct Captured {
    Event event;
    EventMetadata meta;
};

// What the capture callback decides: deliver the event, drop it, or deliver
// it at another desktop point. While the pointer and keyboard are held
// exclusively nothing reaches local applications whatever the verdict.
struct Pass {};
struct Swallow {};
struct MoveTo {
    double x = 0;
    double y = 0;
};
using Verdict = std::variant<Pass, Swallow, MoveTo>;

enum class GrabErrorKind {
    EventTapError,
    LoopSourceError,
    MissingDisplayError,
    KeyboardError,
    KeyHookError,
    MouseHookError,
    SimulateError,
    IoError
};

// Why capture stopped or could not start; the hook errors carry a code.
struct GrabError {
    GrabErrorKind kind = GrabErrorKind::EventTapError;
    std::uint32_t code = 0;
    friend bool operator==(const GrabError&, const GrabError&) = default;
};

// "EventTapError", "MouseHookError(1)", ...
std::string debug_text(const GrabError& error);

// The outcome of posting one event: posted; not postable here (a key or
// button this desktop has no code for), which is no failure; or refused.
enum class Posted { Yes, Unsupported, SimulateError };

}  // namespace kestrin
