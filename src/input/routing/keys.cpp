#include "input/routing/keys.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::input::routing {

namespace {

constexpr std::uint32_t kEvdevOffset = 8;

// Evdev codes of the named keys, by variant number; 0 where the key has none.
constexpr std::array<std::uint16_t, 105> kEvdevOfNamed = [] {
    std::array<std::uint16_t, 105> t{};
    auto set = [&](KeyName k, std::uint16_t code) { t[static_cast<std::size_t>(k)] = code; };
    using enum KeyName;
    set(Alt, 56), set(AltGr, 100), set(Backspace, 14), set(CapsLock, 58), set(ControlLeft, 29);
    set(ControlRight, 97), set(Delete, 111), set(DownArrow, 108), set(End, 107), set(Escape, 1);
    set(F1, 59), set(F2, 60), set(F3, 61), set(F4, 62), set(F5, 63), set(F6, 64), set(F7, 65), set(F8, 66);
    set(F9, 67), set(F10, 68), set(F11, 87), set(F12, 88), set(Home, 102), set(LeftArrow, 105);
    set(MetaLeft, 125), set(MetaRight, 126), set(PageDown, 109), set(PageUp, 104), set(Return, 28);
    set(RightArrow, 106), set(ShiftLeft, 42), set(ShiftRight, 54), set(Space, 57), set(Tab, 15);
    set(UpArrow, 103), set(PrintScreen, 99), set(ScrollLock, 70), set(Pause, 119), set(NumLock, 69);
    set(BackQuote, 41), set(Num1, 2), set(Num2, 3), set(Num3, 4), set(Num4, 5), set(Num5, 6), set(Num6, 7);
    set(Num7, 8), set(Num8, 9), set(Num9, 10), set(Num0, 11), set(Minus, 12), set(Equal, 13);
    set(KeyQ, 16), set(KeyW, 17), set(KeyE, 18), set(KeyR, 19), set(KeyT, 20), set(KeyY, 21), set(KeyU, 22);
    set(KeyI, 23), set(KeyO, 24), set(KeyP, 25), set(LeftBracket, 26), set(RightBracket, 27);
    set(KeyA, 30), set(KeyS, 31), set(KeyD, 32), set(KeyF, 33), set(KeyG, 34), set(KeyH, 35), set(KeyJ, 36);
    set(KeyK, 37), set(KeyL, 38), set(SemiColon, 39), set(Quote, 40), set(BackSlash, 43);
    set(IntlBackslash, 86), set(KeyZ, 44), set(KeyX, 45), set(KeyC, 46), set(KeyV, 47), set(KeyB, 48);
    set(KeyN, 49), set(KeyM, 50), set(Comma, 51), set(Dot, 52), set(Slash, 53), set(Insert, 110);
    set(KpReturn, 96), set(KpMinus, 74), set(KpPlus, 78), set(KpMultiply, 55), set(KpDivide, 98);
    set(Kp0, 82), set(Kp1, 79), set(Kp2, 80), set(Kp3, 81), set(Kp4, 75), set(Kp5, 76), set(Kp6, 77);
    set(Kp7, 71), set(Kp8, 72), set(Kp9, 73), set(KpDelete, 83);
    return t;
}();

// Evdev codes of the media keys, by neutral media-key number 1 to 14.
constexpr std::array<std::uint16_t, 15> kEvdevOfMedia = {
    0,
    115,  // volume up
    114,  // volume down
    113,  // mute
    225,  // brightness up
    224,  // brightness down
    164,  // play/pause
    163,  // next track
    165,  // previous track
    166,  // stop
    208,  // fast forward
    168,  // rewind
    230,  // keyboard illumination up
    229,  // keyboard illumination down
    228,  // keyboard illumination toggle
};

constexpr std::uint32_t kLastXKeycode = 255;

constexpr std::array<std::optional<Key>, 256> kKeyOfEvdev = [] {
    std::array<std::optional<Key>, 256> t{};
    for (std::size_t i = 0; i < kEvdevOfNamed.size(); ++i)
        if (kEvdevOfNamed[i] != 0) t[kEvdevOfNamed[i]] = Key(static_cast<KeyName>(i));
    for (std::uint32_t n = 1; n < kEvdevOfMedia.size(); ++n) t[kEvdevOfMedia[n]] = Key::unknown(neutral_media_code(n));
    return t;
}();

std::optional<std::uint32_t> neutral_from_windows(std::uint32_t code) {
    switch (code) {
        case 173: return neutral_media_code(3);  // mute
        case 174: return neutral_media_code(2);  // volume down
        case 175: return neutral_media_code(1);  // volume up
        case 176: return neutral_media_code(7);  // next track
        case 177: return neutral_media_code(8);  // previous track
        case 178: return neutral_media_code(9);  // stop
        case 179: return neutral_media_code(6);  // play/pause
        default: return std::nullopt;
    }
}

bool is_name(Key k, KeyName name) { return !k.is_unknown() && k.name() == name; }

}  // namespace

bool is_neutral_media(Key key) {
    if (!key.is_unknown()) return false;
    std::uint32_t n = key.code() & 0xFFFF;
    return (key.code() >> 16) == kNeutralMediaTag && n >= 1 && n <= 14;
}

bool is_system_defined(Key key) { return key.is_unknown() && (key.code() >> 16) == kSystemDefinedTag; }

std::optional<Key> key_from_x_keycode(std::uint32_t keycode) {
    if (keycode < kEvdevOffset || keycode > kLastXKeycode) return std::nullopt;
    // A key without a name (Menu, Compose, the language keys) travels as its
    // keycode, which a Linux member posts at the same place.
    return kKeyOfEvdev[keycode - kEvdevOffset].value_or(Key::unknown(keycode));
}

std::optional<std::uint32_t> x_keycode_from_key(Key key) {
    if (!key.is_unknown()) {
        std::uint16_t code = kEvdevOfNamed[static_cast<std::size_t>(key.name())];
        if (code == 0) return std::nullopt;
        return code + kEvdevOffset;
    }
    if (is_neutral_media(key)) return kEvdevOfMedia[key.code() & 0xFFFF] + kEvdevOffset;
    if (key.code() >= kEvdevOffset && key.code() <= kLastXKeycode) return key.code();
    return std::nullopt;
}

bool is_lock_key(Key key) {
    return !key.is_unknown() && (key.name() == KeyName::CapsLock || key.name() == KeyName::NumLock);
}

Key lock_state_key(LockKeys locks) {
    return Key::unknown((kLockStateTag << 16) | (locks.caps ? 1u : 0u) | (locks.num ? 2u : 0u));
}

bool has_lock_state_tag(Key key) { return key.is_unknown() && (key.code() >> 16) == kLockStateTag; }

std::optional<LockKeys> lock_state_of(Key key) {
    if (!has_lock_state_tag(key) || (key.code() & 0xFFFC) != 0) return std::nullopt;
    return LockKeys{(key.code() & 1) != 0, (key.code() & 2) != 0};
}

bool is_modifier(Key key) {
    if (key.is_unknown()) return false;
    using enum KeyName;
    switch (key.name()) {
        case Alt:
        case AltGr:
        case ControlLeft:
        case ControlRight:
        case MetaLeft:
        case MetaRight:
        case ShiftLeft:
        case ShiftRight: return true;
        default: return false;
    }
}

bool is_not_pressed_again(Key key) {
    if (key.is_unknown()) return is_neutral_media(key) || is_system_defined(key);
    using enum KeyName;
    switch (key.name()) {
        case CapsLock:
        case PrintScreen:
        case ScrollLock:
        case Pause:
        case NumLock:
        case Function: return true;
        default: return false;
    }
}

Key translate_key_for_target(Platform local, std::optional<Platform> target, Key key) {
    if (local == Platform::Windows && key.is_unknown() && !is_neutral_media(key))
        if (auto neutral = neutral_from_windows(key.code())) key = Key::unknown(*neutral);
    if (!target || key.is_unknown()) return key;
    auto other = [](Platform p) { return p == Platform::Windows || p == Platform::Linux; };
    bool swap = (local == Platform::Macos && other(*target)) || (*target == Platform::Macos && other(local));
    if (!swap) return key;
    using enum KeyName;
    switch (key.name()) {
        case ControlLeft: return Key(MetaLeft);
        case MetaLeft: return Key(ControlLeft);
        case ControlRight: return Key(MetaRight);
        case MetaRight: return Key(ControlRight);
        default: return key;
    }
}

bool key_is_forwarded(Platform local, std::optional<Platform> target, Key key) {
    if (!key.is_unknown() || is_neutral_media(key)) return true;
    if (is_system_defined(key)) return target == Platform::Macos;
    return !target || *target == local;
}

std::optional<std::vector<Key>> screenshot_trigger_keys(Platform local, std::optional<Platform> target, Key key,
                                                        std::span<const Key> held) {
    auto any = [&](KeyName a, KeyName b) {
        return std::any_of(held.begin(), held.end(), [&](Key k) { return is_name(k, a) || is_name(k, b); });
    };
    const bool chord = any(KeyName::ShiftLeft, KeyName::ShiftRight) && any(KeyName::MetaLeft, KeyName::MetaRight);
    auto is = [&](Platform p) { return target == p; };
    bool trigger = false;
    if (local == Platform::Macos && (is(Platform::Windows) || is(Platform::Linux)))
        trigger = is_name(key, KeyName::PrintScreen) || (is_name(key, KeyName::Num4) && chord);
    else if (local == Platform::Windows && (is(Platform::Macos) || is(Platform::Linux)))
        trigger = is_name(key, KeyName::PrintScreen) || (is_name(key, KeyName::KeyS) && chord);
    else if (local == Platform::Linux && (is(Platform::Windows) || is(Platform::Macos)))
        trigger = is_name(key, KeyName::PrintScreen);
    if (!trigger) return std::nullopt;
    std::vector<Key> out;
    for (Key k : held)
        if (is_modifier(k) || is_name(k, KeyName::Function)) out.push_back(k);
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    return out;
}

}  // namespace corvane::input::routing
