// The X keycode table, the key translation and forwarding rules, the
// screenshot triggers and what a Linux receiver makes of received input.

#include "input/routing/keys.hpp"
#include "input/routing/receive.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace corvane::input::routing {
namespace {

using enum KeyName;
using protocol::KeyInput;
using protocol::RemoteInput;
using protocol::WheelInput;

TEST(KeyTable, KeycodesFollowThePhysicalPosition) {
    struct Case {
        std::uint32_t keycode;
        std::optional<Key> key;
    };
    // X keycode = evdev code + 8: Escape 1, A 30, left Alt 56, right Alt
    // 100, left Meta 125, the ISO key 86, keypad decimal 83, volume up 115.
    const Case cases[] = {
        {9, Key(Escape)},
        {38, Key(KeyA)},
        {64, Key(Alt)},
        {108, Key(AltGr)},
        {133, Key(MetaLeft)},
        {94, Key(IntlBackslash)},
        {91, Key(KpDelete)},
        {107, Key(PrintScreen)},
        {123, Key::unknown(neutral_media_code(1))},
        {174, Key::unknown(neutral_media_code(9))},
        {135, Key::unknown(135)},  // Menu: no name, its keycode
        {92, Key::unknown(92)},
        {7, std::nullopt},
        {256, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_from_x_keycode(c.keycode), c.key) << c.keycode;

    // Every key read is posted at the keycode it is read from.
    std::set<std::uint32_t> used;
    std::size_t with_place = 0;
    for (std::uint32_t code = 0; code < 300; ++code) {
        auto key = key_from_x_keycode(code);
        if (!key) continue;
        EXPECT_EQ(x_keycode_from_key(*key), code);
        EXPECT_TRUE(used.insert(code).second);
        with_place += !key->is_unknown() || is_neutral_media(*key);
    }
    EXPECT_EQ(used.size(), 248u) << "every X keycode, 8 to 255";
    EXPECT_EQ(with_place, 104u + 14u) << "every named key but Function, and the 14 media keys";
    EXPECT_EQ(x_keycode_from_key(Key(Function)), std::nullopt);
    EXPECT_EQ(x_keycode_from_key(Key::unknown(0x43570010)), std::nullopt);
    EXPECT_EQ(x_keycode_from_key(Key::unknown(200)), 200u);
    EXPECT_EQ(x_keycode_from_key(Key::unknown(0x10000)), std::nullopt);
    EXPECT_EQ(x_keycode_from_key(lock_state_key({true, true})), std::nullopt)
        << "a peer that does not know the lock state would post a key for it";
}

TEST(KeyTable, TranslationForTheTarget) {
    struct Case {
        Platform local;
        std::optional<Platform> target;
        Key in, out;
    };
    const Case cases[] = {
        {Platform::Macos, Platform::Windows, Key(ControlLeft), Key(MetaLeft)},
        {Platform::Windows, Platform::Macos, Key(MetaRight), Key(ControlRight)},
        {Platform::Linux, Platform::Macos, Key(ControlLeft), Key(MetaLeft)},
        {Platform::Macos, Platform::Macos, Key(ControlLeft), Key(ControlLeft)},
        {Platform::Linux, Platform::Windows, Key(MetaLeft), Key(MetaLeft)},
        {Platform::Macos, Platform::Unknown, Key(ControlLeft), Key(ControlLeft)},
        {Platform::Macos, std::nullopt, Key(MetaLeft), Key(MetaLeft)},
        {Platform::Windows, Platform::Macos, Key::unknown(175), Key::unknown(0x43560001)},
        {Platform::Macos, Platform::Windows, Key::unknown(175), Key::unknown(175)},
        {Platform::Windows, std::nullopt, Key::unknown(178), Key::unknown(0x43560009)},
    };
    for (const auto& c : cases) EXPECT_EQ(translate_key_for_target(c.local, c.target, c.in), c.out);
}

TEST(KeyTable, ForwardingRuleAndKeysNotPressedAgain) {
    const Key raw_system = Key::unknown(0x4357000E), raw_linux = Key::unknown(200);
    EXPECT_TRUE(key_is_forwarded(Platform::Linux, Platform::Windows, Key(KeyA)));
    EXPECT_TRUE(key_is_forwarded(Platform::Linux, Platform::Windows, Key::unknown(neutral_media_code(3))));
    EXPECT_TRUE(key_is_forwarded(Platform::Linux, Platform::Macos, raw_system));
    EXPECT_FALSE(key_is_forwarded(Platform::Linux, Platform::Linux, raw_system));
    EXPECT_TRUE(key_is_forwarded(Platform::Linux, Platform::Linux, raw_linux));
    EXPECT_TRUE(key_is_forwarded(Platform::Linux, std::nullopt, raw_linux));
    EXPECT_FALSE(key_is_forwarded(Platform::Linux, Platform::Macos, raw_linux));

    for (Key k : {Key(CapsLock), Key(PrintScreen), Key(ScrollLock), Key(Pause), Key(NumLock), Key(Function),
                  Key::unknown(neutral_media_code(1)), raw_system})
        EXPECT_TRUE(is_not_pressed_again(k));
    for (Key k : {Key(ShiftLeft), Key(KeyA), raw_linux}) EXPECT_FALSE(is_not_pressed_again(k));
}

TEST(KeyTable, ScreenshotTriggers) {
    const std::vector<Key> chord = {Key(MetaLeft), Key(KeyA), Key(ShiftLeft)};
    using Keys = std::vector<Key>;
    EXPECT_EQ(screenshot_trigger_keys(Platform::Macos, Platform::Windows, Key(Num4), chord),
              (Keys{Key(MetaLeft), Key(ShiftLeft), Key(Num4)}));
    EXPECT_EQ(screenshot_trigger_keys(Platform::Windows, Platform::Linux, Key(KeyS), chord),
              (Keys{Key(MetaLeft), Key(ShiftLeft), Key(KeyS)}));
    EXPECT_EQ(screenshot_trigger_keys(Platform::Linux, Platform::Macos, Key(PrintScreen), {}), Keys{Key(PrintScreen)});
    EXPECT_EQ(screenshot_trigger_keys(Platform::Linux, Platform::Macos, Key(Num4), chord), std::nullopt);
    EXPECT_EQ(screenshot_trigger_keys(Platform::Linux, Platform::Linux, Key(PrintScreen), {}), std::nullopt);
    EXPECT_EQ(screenshot_trigger_keys(Platform::Macos, Platform::Windows, Key(Num4), std::vector<Key>{Key(ShiftLeft)}),
              std::nullopt);
    EXPECT_EQ(screenshot_trigger_keys(Platform::Linux, std::nullopt, Key(PrintScreen), {}), std::nullopt);
}

TEST(LinuxReceiver, AdaptsInputOfEachSenderPlatform) {
    struct Case {
        const char* what;
        std::optional<Platform> sender;
        RemoteInput in;
        std::optional<RemoteInput> out;
    };
    const Case cases[] = {
        {"a Linux notch stays one notch", Platform::Linux, WheelInput{0, 3}, WheelInput{0, 3}},
        {"a Windows notch stays one notch", Platform::Windows, WheelInput{-1, 1}, WheelInput{-1, 1}},
        {"macOS points become notches", Platform::Macos, WheelInput{-80, 120}, WheelInput{-2, 3}},
        {"less than a notch waits", Platform::Macos, WheelInput{0, 39}, std::nullopt},
        {"an unlisted sender's wheel passes", std::nullopt, WheelInput{0, 40}, WheelInput{0, 40}},
        {"Windows media keys become neutral", Platform::Windows, KeyInput{Key::unknown(175), true},
         KeyInput{Key::unknown(0x43560001), true}},
        {"neutral media keys pass", Platform::Macos, KeyInput{Key::unknown(0x43560003), true},
         KeyInput{Key::unknown(0x43560003), true}},
        {"raw system-defined codes act on macOS only", Platform::Macos, KeyInput{Key::unknown(0x4357000E), true},
         std::nullopt},
        {"a macOS virtual key code means nothing here", Platform::Macos, KeyInput{Key::unknown(0x40), true},
         std::nullopt},
        {"a Windows virtual key code means nothing here", Platform::Windows, KeyInput{Key::unknown(0x5B), true},
         std::nullopt},
        {"a Linux keycode passes", Platform::Linux, KeyInput{Key::unknown(200), false},
         KeyInput{Key::unknown(200), false}},
        {"named keys pass", Platform::Macos, KeyInput{Key(KeyQ), true}, KeyInput{Key(KeyQ), true}},
        {"a Linux member's lock state passes", Platform::Linux, KeyInput{lock_state_key({true, false}), false},
         KeyInput{lock_state_key({true, false}), false}},
        {"the lock state from a macOS member is not one", Platform::Macos,
         KeyInput{lock_state_key({true, true}), false}, std::nullopt},
        {"nor from a Windows member", Platform::Windows, KeyInput{lock_state_key({false, true}), false},
         std::nullopt},
        {"nor from an unlisted sender", std::nullopt, KeyInput{lock_state_key({true, false}), false},
         std::nullopt},
    };
    for (const auto& c : cases) {
        WheelRemainder carry;
        EXPECT_EQ(adapt_for_linux_receiver(c.in, c.sender, carry), c.out) << c.what;
    }
}

TEST(LinuxReceiver, MacosWheelRemaindersAddUpAndSaturate) {
    WheelRemainder carry;
    int notches = 0;
    for (int i = 0; i < 10; ++i)
        if (auto r = adapt_for_linux_receiver(WheelInput{0, 10}, Platform::Macos, carry))
            notches += static_cast<int>(std::get<WheelInput>(*r).delta_y);
    EXPECT_EQ(notches, 2) << "100 points are two notches with 20 left over";
    EXPECT_EQ(carry.y, 20);
    constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    auto huge = adapt_for_linux_receiver(WheelInput{min, max}, Platform::Macos, carry);
    ASSERT_TRUE(huge);
    EXPECT_LT(std::get<WheelInput>(*huge).delta_x, 0);
    EXPECT_GT(std::get<WheelInput>(*huge).delta_y, 0);
}

}  // namespace
}  // namespace corvane::input::routing
