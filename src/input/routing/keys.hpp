#pragma once
// Keys between this desktop and the group: the table between X keycodes and
// the `Key` vocabulary by physical position (X keycode = evdev code + 8),
// the translation of a key for the platform that receives it, the rule for
// which keys are forwarded at all and the native screenshot shortcuts.
// Pure functions; the X connection that reads or posts keycodes is kestrin's.

#include "model/records.hpp"
#include "protocol/wire/remote_input.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::input::routing {

using protocol::Button;
using protocol::Key;
using protocol::KeyName;

inline constexpr std::uint32_t kNeutralMediaTag = 0x4356;
inline constexpr std::uint32_t kSystemDefinedTag = 0x4357;
inline constexpr std::uint32_t kMediaStop = 9;

// The neutral media-key code of media-key number 1 to 14.
constexpr std::uint32_t neutral_media_code(std::uint32_t number) { return (kNeutralMediaTag << 16) | number; }
bool is_neutral_media(Key key);
bool is_system_defined(Key key);

// The key at X keycode `keycode`: its name, or `Unknown` with the keycode
// for a key without one; none outside 8 to 255.
std::optional<Key> key_from_x_keycode(std::uint32_t keycode);
// The X keycode that posts `key`; none for `Function`, for raw system codes
// of other platforms and for `Unknown` codes outside 8 to 255.
std::optional<std::uint32_t> x_keycode_from_key(Key key);

bool is_modifier(Key key);

// Caps Lock or Num Lock.
bool is_lock_key(Key key);

// The lock state of the sender's keyboard, sent to a Linux member as it
// enters: the release of an `Unknown` key that no keyboard has. It passes
// between Linux computers alone: sent to a Linux member only, taken from a
// Linux member only. A Linux peer that does not know it passes the release
// on like any raw code of a Linux member and drops it at injection, where
// the code has no X keycode.
inline constexpr std::uint32_t kLockStateTag = 0x4C4B;
struct LockKeys {
    bool caps = false;
    bool num = false;
    friend bool operator==(const LockKeys&, const LockKeys&) = default;
};
Key lock_state_key(LockKeys locks);
std::optional<LockKeys> lock_state_of(Key key);

// Keys that a hand-off or a reclaim does not press again on the new owner.
bool is_not_pressed_again(Key key);

// Control and Meta exchanged between macOS and the other desktops; Windows
// media virtual keys made neutral on the way.
Key translate_key_for_target(Platform local, std::optional<Platform> target, Key key);

// Whether a translated key goes to a member of `target` platform at all.
bool key_is_forwarded(Platform local, std::optional<Platform> target, Key key);

// The keys of a native screenshot shortcut that `key`, pressed with `held`
// already down, completes towards `target`; none when it completes none.
std::optional<std::vector<Key>> screenshot_trigger_keys(Platform local, std::optional<Platform> target, Key key,
                                                        std::span<const Key> held);

}  // namespace corvane::input::routing
