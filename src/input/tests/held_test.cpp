#include "input/held.hpp"

#include <gtest/gtest.h>

namespace corvane::input {
namespace {

using protocol::Button;
using protocol::ButtonName;
using protocol::Key;
using protocol::KeyName;
using protocol::RemoteInput;

RemoteInput key(KeyName k, bool down) { return protocol::KeyInput{Key(k), down}; }
RemoteInput button(ButtonName b, bool down) { return protocol::ButtonInput{Button(b), down}; }
RemoteInput pointer() { return protocol::PointerInput{0.5, 0.5}; }

TEST(HeldInput, PressesAreKeptOnceInOrderAndReleasedNewestFirst) {
    HeldInputTable table;
    for (auto event : {key(KeyName::ShiftLeft, true), button(ButtonName::Left, true), key(KeyName::ShiftLeft, true),
                       key(KeyName::KeyA, true), pointer()})
        EXPECT_TRUE(track_held_input(table, "a", "c1", event).empty());
    ASSERT_EQ(table.at("a").held.size(), 3u);

    EXPECT_EQ(take_connection_held(table, "a", "c2"), std::vector<RemoteInput>{});
    EXPECT_EQ(take_connection_held(table, "a", "c1"),
              (std::vector<RemoteInput>{key(KeyName::KeyA, false), button(ButtonName::Left, false),
                                        key(KeyName::ShiftLeft, false)}));
    EXPECT_TRUE(table.empty());
}

TEST(HeldInput, ReleasingTheLastHeldInputRemovesTheEntry) {
    HeldInputTable table;
    track_held_input(table, "a", "c1", key(KeyName::ShiftLeft, true));
    track_held_input(table, "a", "c1", key(KeyName::ShiftLeft, true));
    track_held_input(table, "a", "c1", key(KeyName::ShiftLeft, false));
    EXPECT_TRUE(table.empty());
    // Unknown keys are the same key only with the same code.
    track_held_input(table, "a", "c1", protocol::KeyInput{Key::unknown(7), true});
    track_held_input(table, "a", "c1", protocol::KeyInput{Key::unknown(8), false});
    EXPECT_EQ(table.at("a").held.size(), 1u);
}

TEST(HeldInput, ANewerConnectionReleasesWhatTheOlderOnePressed) {
    // Shift through channel 1, then input through channel 2: Shift is released
    // first, and the end of channel 1 finds nothing of its own.
    for (auto next : {pointer(), key(KeyName::KeyB, true), key(KeyName::KeyB, false)}) {
        HeldInputTable table;
        track_held_input(table, "a", "c1", key(KeyName::ShiftLeft, true));
        track_held_input(table, "b", "c9", key(KeyName::KeyZ, true));
        EXPECT_EQ(track_held_input(table, "a", "c2", next), std::vector<RemoteInput>{key(KeyName::ShiftLeft, false)});
        EXPECT_EQ(take_connection_held(table, "a", "c1"), std::vector<RemoteInput>{});
        EXPECT_EQ(table.count("b"), 1u);
        const bool pressed = held_input_of(next) && held_input_of(next)->second;
        EXPECT_EQ(table.count("a"), pressed ? 1u : 0u);
    }
}

}  // namespace
}  // namespace corvane::input
