// Moves over a page reach it at most once an interval, and the page always
// learns where the pointer came to rest.

#include "shell/motion_pacing.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// A local mouse's moves reach the page ten times a second, injected ones
// (a member controlling this computer) once a second.
TEST(MotionPacing, MovesAtPointerRateReachThePageAtMostOnceAnIntervalAndTheLastAlways) {
    for (const auto& [injected, interval] :
         {std::pair{false, MotionPacing::kInterval}, std::pair{true, MotionPacing::kInjectedInterval}}) {
        SCOPED_TRACE(injected ? "injected" : "local");
        MotionPacing pacing;
        const MonoTime start{std::chrono::hours(1)};
        int passed = 0, held_sent = 0;
        MonoTime now = start;
        // Three seconds of moves at 125 a second, the held move sent when due.
        for (int i = 0; i < 375; ++i, now += 8ms) {
            if (auto due = pacing.due(); due && *due <= now) {
                pacing.sent_held(*due);
                ++held_sent;
            }
            if (pacing.pass(now, false, injected)) ++passed;
        }
        const auto per_three_seconds = 3000ms / interval;
        EXPECT_LE(passed + held_sent, per_three_seconds + 1);
        EXPECT_GE(passed + held_sent, per_three_seconds - 1);
        // The pointer rests: the last move is held and due one interval after
        // the last one sent, never later.
        const auto due = pacing.due();
        ASSERT_TRUE(due);
        EXPECT_LE(*due, now - 8ms + interval);
        pacing.sent_held(*due);
        EXPECT_FALSE(pacing.due());
    }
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
