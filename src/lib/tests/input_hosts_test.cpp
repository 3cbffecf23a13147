// Input sharing between two simulated computers, whole path: A's X server
// sees "physical" input of the test, A's core routes it over the real-time
// channel, B's core injects it, and B's X server is read back.

#include "lib/tests/two_computers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace corvane::lib::testing {
namespace {

using codec::JsonValue;

constexpr unsigned kKeyA = 38, kKeyS = 39, kShift = 50;

#define START_OR_SKIP(computers)                                               \
    do {                                                                       \
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;          \
        auto started = (computers).start();                                    \
        ASSERT_TRUE(started) << "could not start: " << started.error().full(); \
    } while (0)

bool has(const std::vector<unsigned>& keys, unsigned code) {
    return std::find(keys.begin(), keys.end(), code) != keys.end();
}

void cross_into_b(TwoComputers& c) {
    ASSERT_TRUE(c.cross_into_b()) << "B's pointer never moved";
    EXPECT_LT(c.pointer_on_b().x, TwoComputers::kWidth / 4) << "the pointer did not enter at B's left edge";
}

class InputBetweenHosts : public ::testing::Test {
protected:
    InputBetweenHosts() { std::signal(SIGPIPE, SIG_IGN); }
    TwoComputers c;
};

TEST_F(InputBetweenHosts, PointerAndKeysCrossIntoBAndComeBackReleasingHeldKeys) {
    START_OR_SKIP(c);
    cross_into_b(c);
    EXPECT_TRUE(within(5s, [&] { return !c.keyboard_free_on_a(); })) << "A let its applications see input meant for B";

    // Motion on A moves B's pointer.
    const int y = c.pointer_on_b().y;
    ASSERT_TRUE(within(5s, [&] {
        c.nudge(0, 40);
        std::this_thread::sleep_for(5ms);
        return c.pointer_on_b().y > y + 20;
    })) << "B's pointer did not follow A's motion";

    // A key typed on A reaches B's focused window.
    c.key(kKeyA, true);
    c.key(kKeyA, false);
    ASSERT_TRUE(within(5s, [&] { return has(c.typed_on_b(), kKeyA); })) << "the key typed on A never reached B";

    // Shift held while input goes home is released on B.
    c.key(kShift, true);
    ASSERT_TRUE(within(5s, [&] { return c.key_down_on_b(kShift); })) << "Shift never went down on B";
    ASSERT_TRUE(c.push(-200, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    EXPECT_TRUE(within(5s, [&] { return !c.key_down_on_b(kShift); })) << "Shift stayed down on B";
    c.key(kShift, false);

    // At home, keys stay on A.
    c.key(kKeyS, true);
    c.key(kKeyS, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has(c.typed_on_b(), kKeyS)) << "a key typed at home went to B";
}

// A key and a button held on B for A are released however A goes away or B
// stops accepting input, and stay released while A goes on.
struct GoneCase {
    const char* name;
    std::function<void(TwoComputers&)> leave;
    // How long B may take to notice: a cut leaves B's side of the channel
    // open until TCP keepalive gives up (10 s idle, then probes 3 s apart).
    std::chrono::milliseconds noticed_within = 5s;
};

TEST_F(InputBetweenHosts, InputHeldForAIsReleasedOnBWhenAGoesAway) {
    const GoneCase cases[] = {
        {.name = "A killed", .leave = [](TwoComputers& c) { c.a->kill(); }},
        {.name = "A pauses sharing",
         .leave =
             [](TwoComputers& c) {
                 c.a->call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"sharingPaused", true}})}});
             }},
        {.name = "the network between A and B is cut",
         .leave =
             [](TwoComputers& c) {
                 auto cut = testhost::run_tool({testhost::tool_path(), "cut", c.hosts->run_id(), "a", "b"});
                 ASSERT_TRUE(cut && cut->status == 0) << "testhost cut failed";
             },
         .noticed_within = 60s},
        {.name = "B loses its permissions",
         .leave =
             [](TwoComputers& c) {
                 auto ready = c.b->call({{"cmd", "permissions"}, {"granted", false}});
                 ASSERT_TRUE(ready.get("ready") && ready.get("ready")->as_bool() && !*ready.get("ready")->as_bool())
                     << "B still reads its permissions as granted";
             }},
    };
    for (const auto& gone : cases) {
        SCOPED_TRACE(gone.name);
        TwoComputers computers;
        START_OR_SKIP(computers);
        cross_into_b(computers);
        computers.key(kShift, true);
        XTestFakeButtonEvent(computers.driver->get(), 1, True, CurrentTime);
        XFlush(computers.driver->get());
        ASSERT_TRUE(within(5s, [&] {
            return computers.key_down_on_b(kShift) && (computers.pointer_on_b().buttons & Button1Mask);
        })) << "Shift and the left button never went down on B";
        gone.leave(computers);
        auto released = [&] {
            return !computers.key_down_on_b(kShift) && !(computers.pointer_on_b().buttons & Button1Mask);
        };
        EXPECT_TRUE(within(gone.noticed_within, [&] {
            computers.nudge(1, 0);  // a paused A hands input back on its next event
            return released();
        })) << "input stayed down on B";
        // What A still sends while it holds them presses nothing again.
        for (int i = 0; i < 20; ++i) {
            computers.nudge(0, 1);
            std::this_thread::sleep_for(10ms);
        }
        computers.key(kKeyA, true);
        computers.key(kKeyA, false);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(released()) << "input went down on B again";
        EXPECT_FALSE(computers.key_down_on_b(kKeyA));
        computers.key(kShift, false);
        XTestFakeButtonEvent(computers.driver->get(), 1, False, CurrentTime);
        XFlush(computers.driver->get());
    }
}

}  // namespace
}  // namespace corvane::lib::testing
