#pragma once
// What a Linux computer makes of the input a controlling member sends: the
// counterpart of the rules a macOS receiver applies. Wheel deltas arrive in
// the sender's units (notches from Windows and Linux, points from macOS,
// where 40 points are one notch: the factor a macOS receiver applies the
// other way); raw key codes of other platforms mean nothing here and are
// dropped; the screenshot request becomes this desktop's area-screenshot
// shortcut. Pure functions; the caller keeps the wheel remainder per sender.

#include "model/records.hpp"
#include "protocol/wire/remote_input.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::input::routing {

inline constexpr std::int64_t kMacosPointsPerNotch = 40;

// Points of a macOS sender not yet worth a whole notch, per axis.
struct WheelRemainder {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// The event as this computer injects it; none when it is dropped (a
// wheel event that adds up to less than a notch is dropped too).
std::optional<protocol::RemoteInput> adapt_for_linux_receiver(protocol::RemoteInput event,
                                                              std::optional<Platform> sender,
                                                              WheelRemainder& remainder);

// Whether the event may pass while sharing is paused (here or by its
// sender): a key or button release, so that nothing stays held. The lock
// state travels as a release but sets this keyboard as a press would, and
// waits like one.
bool passes_while_paused(const protocol::RemoteInput& event);

// This desktop's shortcut for selecting a screen area into the clipboard,
// pressed in this order and released in reverse.
inline constexpr std::array<protocol::Key, 3> kAreaScreenshotShortcut = {protocol::Key(protocol::KeyName::ControlLeft),
                                                                         protocol::Key(protocol::KeyName::ShiftLeft),
                                                                         protocol::Key(protocol::KeyName::PrintScreen)};

}  // namespace corvane::input::routing
