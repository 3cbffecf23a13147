// Moves over a page reach it at most once an interval, and the page always
// learns where the pointer came to rest.

#include "shell/motion_pacing.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

TEST(MotionPacing, MovesAtPointerRateReachThePageAtMostOnceAnIntervalAndTheLastAlways) {
    MotionPacing pacing;
    const MonoTime start{std::chrono::hours(1)};
    int passed = 0, held_sent = 0;
    MonoTime now = start;
    // One second of moves at 125 a second, the held move sent when due.
    for (int i = 0; i < 125; ++i, now += 8ms) {
        if (auto due = pacing.due(); due && *due <= now) {
            pacing.sent_held(*due);
            ++held_sent;
        }
        if (pacing.pass(now, false)) ++passed;
    }
    const auto per_second = 1000ms / MotionPacing::kInterval;
    EXPECT_LE(passed + held_sent, per_second + 1);
    EXPECT_GE(passed + held_sent, per_second - 1);
    // The pointer rests: the last move is held and due one interval after the
    // last one sent, never later.
    const auto due = pacing.due();
    ASSERT_TRUE(due);
    EXPECT_LE(*due, now - 8ms + MotionPacing::kInterval);
    pacing.sent_held(*due);
    EXPECT_FALSE(pacing.due());
}

TEST(MotionPacing, ADragGoesAtOnceAndReplacesTheHeldMove) {
    MotionPacing pacing;
    const MonoTime t{std::chrono::hours(1)};
    EXPECT_TRUE(pacing.pass(t, false));
    EXPECT_FALSE(pacing.pass(t + 5ms, false));
    ASSERT_TRUE(pacing.due());
    for (auto at : {6ms, 7ms, 8ms}) EXPECT_TRUE(pacing.pass(t + at, true)) << "a drag move waited";
    EXPECT_FALSE(pacing.due()) << "the held move would go after the newer drag move";
    // After the drag, moves are paced from its last one.
    EXPECT_FALSE(pacing.pass(t + 9ms, false));
    EXPECT_EQ(pacing.due(), t + 8ms + MotionPacing::kInterval);
}

}  // namespace
}  // namespace corvane::shell
