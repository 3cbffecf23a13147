// The ledger of this process's own injections: a match is by code and
// direction alone, whatever came close in time, and notes expire.

#include "kestrin/ledger.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

using Kind = InjectionLedger::Kind;

TEST(InjectionLedger, MatchesByCodeAndDirectionAndExpires) {
    InjectionLedger ledger;
    const auto t0 = InjectionLedger::Clock::time_point{} + std::chrono::hours(1);
    ledger.note(Kind::KeyPress, 38, t0);
    // A physical press of another key right after ours is not ours, nor a
    // release of the injected key.
    EXPECT_FALSE(ledger.take(Kind::KeyPress, 39, t0));
    EXPECT_FALSE(ledger.take(Kind::KeyRelease, 38, t0));
    EXPECT_TRUE(ledger.take(Kind::KeyPress, 38, t0));
    EXPECT_FALSE(ledger.take(Kind::KeyPress, 38, t0)) << "one note answers for one event";

    ledger.note(Kind::Motion, 0, t0);
    ledger.note(Kind::Motion, 0, t0);
    EXPECT_TRUE(ledger.take(Kind::Motion, 0, t0));
    EXPECT_TRUE(ledger.take(Kind::Motion, 0, t0));
    EXPECT_FALSE(ledger.take(Kind::Motion, 0, t0));

    ledger.note(Kind::ButtonPress, 1, t0);
    EXPECT_FALSE(ledger.take(Kind::ButtonPress, 1, t0 + InjectionLedger::kExpiry + std::chrono::milliseconds(1)))
        << "a note the desktop never echoed does not hide later input";
}

// Posts reach the server in the order noted: a note taken drops the older
// ones of the same key, whose events never came; other keys keep theirs.
TEST(InjectionLedger, ATakenNoteDropsTheOlderOnesOfTheSameKey) {
    InjectionLedger ledger;
    const auto t0 = InjectionLedger::Clock::time_point{} + std::chrono::hours(1);
    ledger.note(Kind::KeyPress, 50, t0);
    ledger.note(Kind::ButtonPress, 50, t0);
    ledger.note(Kind::KeyPress, 38, t0);
    ledger.note(Kind::KeyPress, 50, t0);  // swallowed: Shift was down
    ledger.note(Kind::KeyRelease, 50, t0);
    EXPECT_TRUE(ledger.take(Kind::KeyPress, 50, t0));
    EXPECT_TRUE(ledger.take(Kind::KeyRelease, 50, t0));
    EXPECT_FALSE(ledger.take(Kind::KeyPress, 50, t0)) << "the swallowed press's note was kept";
    EXPECT_TRUE(ledger.take(Kind::KeyPress, 38, t0));
    EXPECT_TRUE(ledger.take(Kind::ButtonPress, 50, t0)) << "a button of the same number is another device's";
}

}  // namespace
}  // namespace kestrin
