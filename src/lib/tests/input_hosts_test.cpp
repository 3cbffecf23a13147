// Input sharing between two simulated computers, whole path: A's X server
// sees "physical" input of the test, A's core routes it over the real-time
// channel, B's core injects it, and B's X server is read back.

#include "lib/tests/two_computers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Nothing is held on either X server once a road is done: no key, no button.
::testing::AssertionResult nothing_held(TwoComputers& c) {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    within(5s, [&] {
        auto on_a = TwoComputers::held_on(*c.driver), on_b = TwoComputers::held_on(*c.reader);
        if (!on_a && !on_b) return bool(result = ::testing::AssertionSuccess());
        result = ::testing::AssertionFailure()
                 << "held on A:" << on_a.value_or(" nothing") << "; held on B:" << on_b.value_or(" nothing");
        return false;
    });
    return result;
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
    EXPECT_TRUE(nothing_held(c));
}

// A controls B, B controls A, and A controls B again, with keys, buttons
// and the wheel used on each side and across the changes: a notch on A is a
// notch on B, and in the end nothing is held on either X server.
TEST_F(InputBetweenHosts, TakingTurnsScrollsANotchAtATimeAndLeavesNothingHeld) {
    START_OR_SKIP(c);
    // A types a key after what it sends: once B has it, B has injected
    // everything before it.
    std::size_t typed = 0;
    auto b_caught_up = [&] {
        c.key(kKeyS, true);
        c.key(kKeyS, false);
        ++typed;
        return within(5s, [&] {
            const auto keys = c.typed_on_b();
            return std::size_t(std::count(keys.begin(), keys.end(), kKeyS)) == typed;
        });
    };

    // A controls B: one notch up and one down, Shift and a click.
    cross_into_b(c);
    c.click_on_a(4);
    c.click_on_a(5);
    c.key(kShift, true);
    c.click_on_a(1);
    c.key(kShift, false);
    ASSERT_TRUE(b_caught_up()) << "B never got A's keys";
    EXPECT_EQ(c.clicked_on_b(), (std::vector<unsigned>{4, 5, 1})) << "a notch on A is not a notch on B";
    ASSERT_TRUE(c.push(-200, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";

    // B controls A, the same keys and button.
    // Seen by B's program holding B's keyboard, which it takes as it routes
    // the crossing: A's pointer also moves as A's program puts it where
    // input came home.
    ASSERT_TRUE(within(10s, [&] {
        c.nudge_b(-100, 0);
        std::this_thread::sleep_for(5ms);
        return !c.keyboard_free_on_b();
    })) << "B's input never went to A";
    c.key_on_b(kShift, true);
    ASSERT_TRUE(within(5s, [&] { return c.key_down_on_a(kShift); })) << "Shift on B never went down on A";
    c.click_on_b(1);
    c.key_on_b(kShift, false);
    EXPECT_TRUE(nothing_held(c));
    ASSERT_TRUE(within(10s, [&] {
        c.nudge_b(200, 0);
        std::this_thread::sleep_for(5ms);
        return c.keyboard_free_on_b();
    })) << "B's input never came home";

    // A controls B again, and comes home with Shift still held.
    cross_into_b(c);
    c.key(kShift, true);
    ASSERT_TRUE(within(5s, [&] { return c.key_down_on_b(kShift); })) << "Shift never went down on B";
    ASSERT_TRUE(c.push(-200, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    c.key(kShift, false);
    EXPECT_TRUE(nothing_held(c));
}

// A pointer as its X server reports it is within 2 px of (x, y).
::testing::AssertionResult pointer_near(const TwoComputers::Pointer& p, double x, double y) {
    if (std::abs(p.x - x) <= 2 && std::abs(p.y - y) <= 2) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at (" << p.x << "," << p.y << "), expected (" << x << "," << y << ")";
}

// B beside A in each direction. The pointer leaves A over that edge at 30%
// along it and enters B just inside its facing edge at the same share; one
// move the other way brings it back just inside A's edge. A's desktop is
// 3840x2160 and B's 1920x1080, so a mix-up of the two shows.
struct EdgeCase {
    const char* name;
    int dx, dy;  // B's cell seen from A's, and the way out of A
};

// A RandR monitor added on B below its display: A's layout and routes after
// B's heartbeat. Leaving A at its right edge enters B at `entry` (pixels of
// B's desktop, now 1920x2160).
struct DisplayCase {
    const char* name;
    int b_dx, b_dy;  // B's cell seen from A's, before the monitor comes
    struct {
        double x, y;
    } entry;
    bool onward;   // the pointer enters B's upper display and moves on down
    bool faces_a;  // from the new display, a move left returns to A
};

TEST_F(InputBetweenHosts, PointerCrossesEveryEdgeAndADisplayAddedOnBWhereTheLayoutPutsIt) {
    TwoComputers rig({.room_for_displays = true, .heartbeats = true});
    START_OR_SKIP(rig);
    const auto a_screen = rig.screen_of_a();
    const double aw = a_screen.width - 1, ah = a_screen.height - 1;  // the last pixel
    const double bw = TwoComputers::kWidth - 1, bh = TwoComputers::kHeight - 1;
    // The share along the edge where the pointer leaves and comes back.
    constexpr double kAlong = 0.3;

    // Leaves A over the edge towards (dx, dy) at kAlong: a warp close to the
    // edge, a short move towards it (so that the crossing move is seen moving
    // that way), then one over it.
    auto leave_a = [&](int dx, int dy) {
        const int x = dx > 0 ? a_screen.width - 40 : dx < 0 ? 40 : int(kAlong * aw);
        const int y = dy > 0 ? a_screen.height - 40 : dy < 0 ? 40 : int(kAlong * ah);
        rig.warp_a(x, y);
        rig.nudge(dx * 10, dy * 10);
        std::this_thread::sleep_for(50ms);
        rig.nudge(dx * 60, dy * 60);
    };
    // The same with an absolute pointer: it is put near the edge, a little
    // nearer, then on the edge's last pixel, where it stops.
    std::pair<int, int> device;  // where the absolute pointer is on A
    auto put_a = [&](int x, int y) {
        device = {x, y};
        rig.move_a_to(x, y);
        std::this_thread::sleep_for(50ms);
    };
    auto leave_a_absolutely = [&](int dx, int dy) {
        auto at = [&](int d, int last, double along) { return d > 0 ? last - 40 : d < 0 ? 40 : int(along * last); };
        put_a(at(dx, int(aw), kAlong), at(dy, int(ah), kAlong));
        put_a(device.first + dx * 10, device.second + dy * 10);
        put_a(dx > 0 ? int(aw) : dx < 0 ? 0 : device.first, dy > 0 ? int(ah) : dy < 0 ? 0 : device.second);
    };
    // A passes pointer moves for 12 ms after it warps its cursor (they may
    // be the warp's own); the test's next move waits that out.
    auto settle = [] { std::this_thread::sleep_for(50ms); };
    auto entered_b = [&](double x, double y) {
        ::testing::AssertionResult near = ::testing::AssertionFailure();
        within(5s, [&] { return bool(near = pointer_near(rig.pointer_on_b(), x, y)); });
        return near;
    };

    const EdgeCase cases[] = {
        {.name = "B right of A", .dx = 1, .dy = 0},
        {.name = "B left of A", .dx = -1, .dy = 0},
        {.name = "B above A", .dx = 0, .dy = -1},
        {.name = "B below A", .dx = 0, .dy = 1},
    };
    for (const bool absolute : {false, true}) {
        for (const auto& edge : cases) {
            SCOPED_TRACE(edge.name);
            SCOPED_TRACE(absolute ? "an absolute pointer" : "a relative pointer");
            rig.place_b(edge.dx, edge.dy);
            if (absolute) leave_a_absolutely(edge.dx, edge.dy);
            else leave_a(edge.dx, edge.dy);
            // Entry depth 0.015 past the crossed edge, the same share along it.
            auto depth = [](int d, double span) { return d > 0 ? 0.015 * span : d < 0 ? 0.985 * span : kAlong * span; };
            // Not probed by a grab of the test's own: one at the moment A takes
            // its hold would refuse it.
            ASSERT_TRUE(entered_b(depth(edge.dx, bw), depth(edge.dy, bh))) << "B's pointer did not enter where mapped";
            settle();

            // One move back over B's facing edge: A's pointer appears just inside
            // A's edge, at the share along it where it left B.
            if (absolute) put_a(device.first - edge.dx * 100, device.second - edge.dy * 100);
            else rig.nudge(-edge.dx * 100, -edge.dy * 100);
            ASSERT_TRUE(within(5s, [&] { return rig.keyboard_free_on_a(); })) << "input never came back to A";
            auto back = [](int d, double span) { return d > 0 ? 0.985 * span : d < 0 ? 0.015 * span : kAlong * span; };
            EXPECT_TRUE(within(
                5s, [&] { return bool(pointer_near(rig.pointer_on_a(), back(edge.dx, aw), back(edge.dy, ah))); }))
                << "A's pointer is not where it came back: "
                << pointer_near(rig.pointer_on_a(), back(edge.dx, aw), back(edge.dy, ah)).message();
        }
    }

    // A monitor added below B's reaches A's layout by B's heartbeat, where
    // B now spans two rows; leaving A at 30% of its right edge enters B where
    // that layout says, and the new display is joined to A only when it
    // faces A. Once it is gone, B is entered as before.
    auto b_displays_on_a = [&](std::size_t n) {
        return within(20s, [&] {
            rig.heartbeat();
            return within(2s, [&] { return rig.displays_of_b_on_a() == n; });
        });
    };
    auto on_new_display = [&] { return rig.pointer_on_b().y >= TwoComputers::kHeight; };
    // B's two rows share its desktop's height: 30% down A's edge is 0.3 of
    // a row, on row 0 (0.15 of the desktop) or row 1 (0.65).
    const DisplayCase added[] = {
        {.name = "B right of A: its upper display faces A, the pointer moves on down into the new one",
         .b_dx = 1,
         .b_dy = 0,
         .entry = {0.015 * bw, 0.15 * (2 * TwoComputers::kHeight - 1)},
         .onward = true,
         .faces_a = false},
        {.name = "B up and right of A: its new display faces A",
         .b_dx = 1,
         .b_dy = -1,
         .entry = {0.015 * bw, 0.65 * (2 * TwoComputers::kHeight - 1)},
         .onward = false,
         .faces_a = true},
    };
    for (const auto& display : added) {
        SCOPED_TRACE(display.name);
        rig.place_b(display.b_dx, display.b_dy);
        ASSERT_TRUE(rig.monitor_on_b("BOTTOM", 0, TwoComputers::kHeight));
        ASSERT_TRUE(b_displays_on_a(2)) << "B's new display never reached A's layout";
        leave_a(1, 0);
        EXPECT_TRUE(entered_b(display.entry.x, display.entry.y)) << "B's pointer did not enter where mapped";
        settle();
        if (display.onward) {
            ASSERT_TRUE(within(10s, [&] {
                rig.nudge(0, 100);
                std::this_thread::sleep_for(5ms);
                return on_new_display();
            })) << "B's pointer never reached its new display";
        }
        ASSERT_TRUE(on_new_display()) << "B's pointer is not on its new display";
        rig.nudge(-100, 0);
        if (display.faces_a) {
            EXPECT_TRUE(within(5s, [&] { return rig.keyboard_free_on_a(); })) << "input did not come back to A";
        } else {
            EXPECT_TRUE(within(5s, [&] { return rig.pointer_on_b().x == 0; }))
                << "B's pointer did not stop at its left edge";
            EXPECT_FALSE(rig.keyboard_free_on_a()) << "input left B where the layout joins nothing";
            ASSERT_TRUE(within(10s, [&] {
                rig.nudge(0, -100);
                std::this_thread::sleep_for(5ms);
                return rig.pointer_on_b().y < TwoComputers::kHeight / 2;
            }));
            ASSERT_TRUE(rig.push(-100, [&] { return rig.keyboard_free_on_a(); }))
                << "input never came back from B's upper display";
        }

        ASSERT_TRUE(rig.remove_monitor_on_b("BOTTOM"));
        ASSERT_TRUE(b_displays_on_a(1)) << "B's removed display stayed in A's layout";
        leave_a(1, 0);
        EXPECT_TRUE(entered_b(0.015 * bw, kAlong * bh)) << "B's pointer did not enter where mapped without the display";
        settle();
        rig.nudge(-100, 0);
        ASSERT_TRUE(within(5s, [&] { return rig.keyboard_free_on_a(); })) << "input never came back to A";
    }
    EXPECT_TRUE(nothing_held(rig));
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
        EXPECT_TRUE(nothing_held(computers));
    }
}

}  // namespace
}  // namespace corvane::lib::testing

namespace corvane::lib::testing {
namespace {

constexpr unsigned kCapsLock = 66;

// Leaves A over its right edge at `share` of it: a warp close to the edge,
// a short move towards it, then one over it.
void leave_a_at(TwoComputers& c, double share) {
    const auto a = c.screen_of_a();
    c.warp_a(a.width - 40, int(share * (a.height - 1)));
    c.nudge(10, 0);
    std::this_thread::sleep_for(50ms);
    c.nudge(60, 0);
}

// B with a 1280x720 monitor beside a 1280x1440 one, tops aligned, the short
// one facing A: the pointer enters it at its own share of A's edge, never
// leaves B's monitors, and is put on the short one at once when the tall
// one is taken away from under it.
TEST_F(InputBetweenHosts, ThePointerEntersAndStaysOnTheMembersMonitorsOfDifferentHeights) {
    TwoComputers rig({.room_for_displays = true, .heartbeats = true});
    START_OR_SKIP(rig);
    // RandR changes a monitor's size only by setting it anew.
    ASSERT_TRUE(rig.remove_monitor_on_b("LEFT"));
    auto set = rig.monitor_on_b("LEFT", 0, 0, "screen", 1280, 720);
    ASSERT_TRUE(set) << set.error().full();
    ASSERT_TRUE(rig.monitor_on_b("TALL", 1280, 0, "none", 1280, 1440));
    ASSERT_TRUE(within(20s, [&] {
        rig.heartbeat();
        return within(2s, [&] { return rig.displays_of_b_on_a() == 2; });
    })) << "B's monitors never reached A's layout";
    for (const double share : {0.25, 0.5, 0.9}) {
        SCOPED_TRACE(share);
        leave_a_at(rig, share);
        ASSERT_TRUE(within(5s, [&] { return !rig.keyboard_free_on_a(); })) << "input never went to B";
        EXPECT_TRUE(within(5s, [&] { return std::abs(rig.pointer_on_b().y - share * 719) <= 2; }))
            << "entered at y " << rig.pointer_on_b().y << ", not at that share of the short monitor";
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 10; ++i) {
            rig.nudge(0, 200);
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_LE(rig.pointer_on_b().y, 719) << "the pointer went below the short monitor";
        ASSERT_TRUE(rig.push(-200, [&] { return rig.keyboard_free_on_a(); })) << "input never came back to A";
        std::this_thread::sleep_for(50ms);
    }
    // Low on the tall monitor, which goes.
    leave_a_at(rig, 0.5);
    ASSERT_TRUE(within(5s, [&] { return !rig.keyboard_free_on_a(); })) << "input never went to B";
    ASSERT_TRUE(within(10s, [&] {
        rig.nudge(100, 100);
        std::this_thread::sleep_for(5ms);
        return rig.pointer_on_b().x >= 1400 && rig.pointer_on_b().y >= 1000;
    })) << "B's pointer never reached the tall monitor's lower part";
    ASSERT_TRUE(rig.remove_monitor_on_b("TALL"));
    EXPECT_TRUE(within(5s, [&] { return rig.pointer_on_b().x < 1280 && rig.pointer_on_b().y < 720; }))
        << "B's pointer stayed where the monitor was, at (" << rig.pointer_on_b().x << "," << rig.pointer_on_b().y
        << ")";
}

// A with a 1280x720 monitor left of a 1280x1440 one, tops aligned, and B
// below the short one in A's layout: A's pointer leaves at the short
// monitor's own bottom, 720 rows above the bottom of A's desktop, enters B
// at that share of the short monitor's width and comes back onto it. (Xvfb
// lets the pointer past a monitor's edge where a real server stops it and
// the device pushes on; either way it is going down there.)
TEST_F(InputBetweenHosts, ThePointerLeavesAtAShortMonitorsOwnBottom) {
    TwoComputers rig({.room_for_displays = true, .heartbeats = true});
    START_OR_SKIP(rig);
    ASSERT_TRUE(rig.monitor_on_a("SHORT", 0, 0, "screen", 1280, 720));
    ASSERT_TRUE(rig.monitor_on_a("TALL", 1280, 0, "none", 1280, 1440));
    auto node_of = [](std::vector<LayoutNode>& layout, const std::string& id) {
        return std::find_if(layout.begin(), layout.end(), [&](const LayoutNode& n) { return n.device_id == id; });
    };
    std::vector<LayoutNode> layout;
    ASSERT_TRUE(within(20s, [&] {
        rig.heartbeat();
        return within(2s, [&] {
            layout = rig.layout_on_a();
            auto a = node_of(layout, rig.a->id());
            return a != layout.end() && a->displays.size() == 2 && node_of(layout, rig.b->id()) != layout.end();
        });
    })) << "A's monitors never reached its layout";
    auto a = node_of(layout, rig.a->id()), b = node_of(layout, rig.b->id());
    const auto short_one = std::find_if(a->displays.begin(), a->displays.end(),
                                        [](const DisplayInfo& d) { return d.height == 720; });
    ASSERT_NE(short_one, a->displays.end());
    std::int32_t first_column = short_one->offset_x;
    for (const auto& d : a->displays) first_column = std::min(first_column, d.offset_x);
    b->x = a->x + (short_one->offset_x - first_column);
    b->y = a->y + a->height;
    rig.a->call({{"cmd", "update_layout"}, {"layout", codec::to_json_value(layout)}});

    rig.warp_a(320, 680);
    rig.nudge(0, 10);
    std::this_thread::sleep_for(50ms);
    rig.nudge(0, 60);
    ASSERT_TRUE(within(5s, [&] { return !rig.keyboard_free_on_a(); })) << "input never went to B";
    const double bw = TwoComputers::kWidth - 1, bh = TwoComputers::kHeight - 1;
    EXPECT_TRUE(within(5s, [&] { return bool(pointer_near(rig.pointer_on_b(), 320.0 / 1279 * bw, 0.015 * bh)); }))
        << "B's pointer did not enter below where A's left: "
        << pointer_near(rig.pointer_on_b(), 320.0 / 1279 * bw, 0.015 * bh).message();
    std::this_thread::sleep_for(50ms);
    rig.nudge(0, -100);
    ASSERT_TRUE(within(5s, [&] { return rig.keyboard_free_on_a(); })) << "input never came back to A";
    EXPECT_TRUE(within(5s, [&] { return bool(pointer_near(rig.pointer_on_a(), 320, 0.985 * 719)); }))
        << "A's pointer did not come back onto the short monitor: "
        << pointer_near(rig.pointer_on_a(), 320, 0.985 * 719).message();
}

// The same hand movement moves B's pointer as far as it moves A's own, slow
// and fast: no gain of this program's own on top of the user's.
TEST_F(InputBetweenHosts, TheMembersPointerMovesAsFarAsThisComputersOwn) {
    START_OR_SKIP(c);
    struct Pace {
        const char* name;
        int step, steps;
    };
    const Pace paces[] = {{"slow", 1, 200}, {"fast", 40, 10}};
    auto move = [&](const Pace& p) {
        for (int i = 0; i < p.steps; ++i) {
            c.nudge(p.step, 0);
            std::this_thread::sleep_for(3ms);
        }
        XSync(c.driver->get(), False);
    };
    for (const auto& p : paces) {
        SCOPED_TRACE(p.name);
        c.warp_a(500, 500);
        move(p);
        const int here = c.pointer_on_a().x - 500;
        cross_into_b(c);
        std::this_thread::sleep_for(100ms);
        const int before = c.pointer_on_b().x;
        move(p);
        // Once it is most of the way, the rest of the moves land too.
        within(5s, [&] { return c.pointer_on_b().x - before >= 0.95 * here; });
        std::this_thread::sleep_for(200ms);
        const int there = c.pointer_on_b().x - before;
        EXPECT_NEAR(there, here, 0.05 * here) << "A's pointer moved " << here << " px, B's " << there;
        ASSERT_TRUE(c.push(-400, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    }
}

// Caps Lock and Num Lock follow the keyboard in front of the user: B takes
// A's lock state as input enters it, Caps Lock pressed for B changes B's
// alone, and A's is as it was when input comes home.
TEST_F(InputBetweenHosts, LockKeysFollowTheKeyboardInFrontOfTheUser) {
    START_OR_SKIP(c);
    const TwoComputers::Locks on_a{false, true};
    c.set_locks_on_a(on_a);
    c.set_locks_on_b({false, false});
    cross_into_b(c);
    EXPECT_TRUE(within(5s, [&] { return c.locks_on_b() == on_a; })) << "B did not take A's Num Lock";
    c.key(kCapsLock, true);
    c.key(kCapsLock, false);
    EXPECT_TRUE(within(5s, [&] { return c.locks_on_b().caps; })) << "Caps Lock for B did not reach B";
    EXPECT_TRUE(within(5s, [&] { return c.locks_on_a() == on_a; })) << "Caps Lock for B changed A";
    ASSERT_TRUE(c.push(-200, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.locks_on_a(), on_a) << "coming home changed A's lock state";
}

// A drag carried over the edge presses the button on B at the entry point,
// not where B's pointer was left the last time.
TEST_F(InputBetweenHosts, ADragCarriedOverTheEdgeIsPressedWhereThePointerEnters) {
    START_OR_SKIP(c);
    // B's pointer is left low on B's left edge.
    cross_into_b(c);
    ASSERT_TRUE(within(10s, [&] {
        c.nudge(0, 40);
        std::this_thread::sleep_for(5ms);
        return c.pointer_on_b().y > 800;
    }));
    ASSERT_TRUE(c.push(-400, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    // The button goes down on A high up its right edge, and the drag goes over.
    XTestFakeButtonEvent(c.driver->get(), 1, True, CurrentTime);
    XFlush(c.driver->get());
    leave_a_at(c, 0.2);
    ASSERT_TRUE(within(5s, [&] { return !c.clicks_on_b().empty(); })) << "the button never went down on B";
    const auto press = c.clicks_on_b().front();
    EXPECT_NEAR(press.y, 0.2 * 1079, 20) << "pressed at (" << press.x << "," << press.y << "), not at the entry";
    // The test's button shares the XTest device with the release A posts as
    // the button goes to B (a user's mouse is a device of its own): B lets
    // go as input comes home, and A when the test lets go.
    ASSERT_TRUE(c.push(-400, [&] { return c.keyboard_free_on_a(); })) << "input never came back to A";
    XTestFakeButtonEvent(c.driver->get(), 1, False, CurrentTime);
    XFlush(c.driver->get());
    EXPECT_TRUE(nothing_held(c));
}

// While another program holds the pointer (an open menu, a drag) the
// crossing waits without moving either pointer and without an error, and is
// made once the grab is gone.
TEST_F(InputBetweenHosts, ACrossingWaitsForAnotherProgramsGrab) {
    START_OR_SKIP(c);
    XClient menu(*c.hosts, "a");
    Display* m = menu.get();
    ASSERT_EQ(XGrabPointer(m, DefaultRootWindow(m), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    XSync(m, False);
    const auto b_before = c.pointer_on_b();
    const int edge = c.screen_of_a().width - 1;
    c.warp_a(edge - 40, 500);
    for (int i = 0; i < 20; ++i) {
        c.nudge(100, 0);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.pointer_on_a().x, edge) << "A's pointer left the edge it was pushed against";
    EXPECT_EQ(c.pointer_on_b().x, b_before.x) << "B's pointer moved";
    EXPECT_EQ(c.pointer_on_b().y, b_before.y) << "B's pointer moved";
    const auto view = c.a->snapshot();
    EXPECT_FALSE(view.get("lastError") && view.get("lastError")->as_string())
        << "A reports " << *view.get("lastError")->as_string();
    XUngrabPointer(m, CurrentTime);
    XSync(m, False);
    EXPECT_TRUE(c.cross_into_b()) << "input did not cross once the grab was gone";
}

// Keys typed in the same batch as the move that crosses reach exactly one
// computer each, going out and coming home.
TEST_F(InputBetweenHosts, KeysTypedAsThePointerCrossesReachOneComputerEach) {
    START_OR_SKIP(c);
    const unsigned keys[] = {24, 25, 26, 27, 28};
    constexpr unsigned kMark = 29;
    auto cross_typing = [&](int dx) {
        XTestFakeRelativeMotionEvent(c.driver->get(), dx, 0, CurrentTime);
        for (unsigned k : keys) {
            XTestFakeKeyEvent(c.driver->get(), k, True, CurrentTime);
            XTestFakeKeyEvent(c.driver->get(), k, False, CurrentTime);
        }
        XFlush(c.driver->get());
    };
    auto count = [](const std::vector<unsigned>& v, unsigned k) { return std::count(v.begin(), v.end(), k); };
    for (const int way : {1, -1}) {
        SCOPED_TRACE(way > 0 ? "crossing into B" : "coming home");
        const auto a_before = c.typed_on_a(), b_before = c.typed_on_b();
        const auto a_screen = c.screen_of_a();
        if (way > 0) {
            c.warp_a(a_screen.width - 20, 500);
            c.nudge(5, 0);
            std::this_thread::sleep_for(50ms);
        }
        cross_typing(way * 200);
        ASSERT_TRUE(within(5s, [&] { return c.keyboard_free_on_a() == (way < 0); })) << "the crossing was not made";
        // A key typed after the crossing goes where input now is, behind
        // every key that went that way before it.
        const auto& there = way > 0 ? b_before : a_before;
        auto marks_there = [&] { return count(way > 0 ? c.typed_on_b() : c.typed_on_a(), kMark) - count(there, kMark); };
        c.key(kMark, true);
        c.key(kMark, false);
        ASSERT_TRUE(within(5s, [&] { return marks_there() == 1; })) << "the key after the crossing went elsewhere";
        XSync(c.driver->get(), False);
        const auto on_a = c.typed_on_a(), on_b = c.typed_on_b();
        for (unsigned k : keys)
            EXPECT_EQ(count(on_a, k) - count(a_before, k) + count(on_b, k) - count(b_before, k), 1)
                << "keycode " << k << " reached A " << count(on_a, k) - count(a_before, k) << " and B "
                << count(on_b, k) - count(b_before, k) << " times";
        // A passes pointer moves for 12 ms after it warps its cursor (they
        // may be the warp's own): the next crossing waits that out.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(nothing_held(c));
}

// B's program killed while it holds Shift for A leaves Shift down in B's X
// server; its next start releases it.
TEST_F(InputBetweenHosts, AReceiverThatWasKilledReleasesWhatItHeldWhenItStartsAgain) {
    START_OR_SKIP(c);
    cross_into_b(c);
    c.key(kShift, true);
    ASSERT_TRUE(within(5s, [&] { return c.key_down_on_b(kShift); })) << "Shift never went down on B";
    c.b->kill();
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.key_down_on_b(kShift)) << "the X server let go of Shift by itself";
    c.key(kShift, false);
    c.b->restart();
    EXPECT_TRUE(within(10s, [&] { return !c.key_down_on_b(kShift); })) << "Shift stayed down after B started again";
}

}  // namespace
}  // namespace corvane::lib::testing
