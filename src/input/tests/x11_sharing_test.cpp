// Input sharing on a real X server: an independent client plays the
// physical mouse and keyboard, the pointer crosses the right edge into a
// member and comes back, keys typed meanwhile go to the member and not to
// the focused window, received input is posted and not sent back, and a
// monitor added or the permissions lost while input is away bring it home.

#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "kestrin/x11.hpp"

#include <gtest/gtest.h>

#include "xvfb.hpp"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

constexpr int kXKeyPress = KeyPress;
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::input {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::Client;
using protocol::Key;
using protocol::KeyName;

bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return done();
}

class X11SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.name().empty()) << server.error();
        driver = std::make_unique<Client>(server.name());
        window_client = std::make_unique<Client>(server.name());
        ASSERT_TRUE(driver->display && window_client->display);
        Display* d = window_client->display;
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(d, window);
        XSync(d, False);
        ASSERT_TRUE(eventually([&] {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == MapNotify) mapped = true;
            }
            return mapped;
        }));
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);

        host.group_layout = {LayoutNode{"self", 0, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}},
                             LayoutNode{"B", 1, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}}};
        host.members = {{"self", {Platform::Linux, "This computer"}}, {"B", {Platform::Linux, "Bee"}}};
        host.time.reset();
        backend = kestrin::make_x11_backend(server.name());
        sharing = std::make_unique<InputSharing>(host, *backend, InputSharing::Options{Platform::Linux, {}});
        ASSERT_TRUE(sharing->start());
        // Capture runs once a driver motion moves the routing pointer.
        ASSERT_TRUE(eventually([&] {
            nudge(1, 0);
            std::this_thread::sleep_for(5ms);
            return sharing->router_copy().last_pointer.x != 960;
        })) << "capture never saw the driver";
    }
    void TearDown() override {
        if (sharing) sharing->stop();
    }

    void nudge(int dx, int dy) {
        XTestFakeRelativeMotionEvent(driver->display, dx, dy, CurrentTime);
        XFlush(driver->display);
    }
    void type(unsigned keycode) {
        XTestFakeKeyEvent(driver->display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(driver->display, keycode, False, CurrentTime);
        XFlush(driver->display);
    }
    std::vector<unsigned> window_keys() {
        Display* d = window_client->display;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == kXKeyPress) keys.push_back(e.xkey.keycode);
        }
        return keys;
    }
    std::vector<testing::FakeHost::Sent> sent() {
        std::lock_guard lock(host.mutex);
        return host.sent;
    }
    // Probes by grabbing, so only while input is home (a probe that wins
    // would refuse the program's own hold).
    bool keyboard_held_by_us() {
        int r = XGrabKeyboard(driver->display, DefaultRootWindow(driver->display), False, GrabModeAsync, GrabModeAsync,
                              CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(driver->display, CurrentTime);
        XSync(driver->display, False);
        return r == AlreadyGrabbed;
    }
    void cross_right() {
        ASSERT_TRUE(eventually([&] {
            nudge(200, 0);
            std::this_thread::sleep_for(3ms);
            return sharing->router_copy().target == "B";
        })) << "the pointer never crossed into B";
        // The injection thread applied the transition; the capture thread
        // takes the hold at once when woken.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(host.mutex);
            return !host.routes.empty() && host.routes.back() == "B";
        }));
        std::this_thread::sleep_for(100ms);
    }

    kestrin::testing::Xvfb server{1920, 1080};
    std::unique_ptr<Client> driver, window_client;
    Window window = 0;
    bool mapped = false;
    std::vector<unsigned> keys;
    testing::FakeHost host;
    std::unique_ptr<kestrin::Backend> backend;
    std::unique_ptr<InputSharing> sharing;
};

TEST_F(X11SharingTest, PointerAndKeysGoToTheMemberAndComeBack) {
    cross_right();
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : sent())
            if (s.member == "B" &&
                std::holds_alternative<protocol::PointerInput>(std::get<protocol::InputEvent>(s.event).value))
                return true;
        return false;
    })) << "no pointer position went to B";

    type(38);  // A
    auto key_sent = [&] {
        for (const auto& s : sent())
            if (s.event == protocol::DatagramEvent(protocol::InputEvent{protocol::KeyInput{Key(KeyName::KeyA), true}}))
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(key_sent)) << "the key did not go to B";
    EXPECT_TRUE(window_keys().empty()) << "the local window saw a key typed for B";

    // Back through B's left edge: home, the keyboard free, keys local again.
    ASSERT_TRUE(eventually([&] {
        nudge(-200, 0);
        std::this_thread::sleep_for(3ms);
        return sharing->router_copy().target == "self";
    }));
    ASSERT_TRUE(eventually([&] { return !keyboard_held_by_us(); })) << "the keyboard stayed held";
    ASSERT_TRUE(eventually([&] {
        type(39);
        std::this_thread::sleep_for(5ms);
        return !window_keys().empty();
    })) << "keys never reached the local window again";
    // The host hears of the route on the transition thread, after the router.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(host.mutex);
        return !host.routes.empty() && host.routes.back() == "self";
    }));
}

// An absolute pointer (XTest's absolute motion, the server's path for a
// tablet or a virtual machine's pointer) crosses at the edge, and moves the
// member's pointer by its change of position, not by where it is.
TEST_F(X11SharingTest, AnAbsolutePointerCrossesAndMovesTheMemberByItsPositions) {
    auto put = [&](int x, int y) {
        XTestFakeMotionEvent(driver->display, -1, x, y, CurrentTime);
        XFlush(driver->display);
    };
    for (int x : {1800, 1900}) {
        put(x, 500);
        ASSERT_TRUE(eventually([&] { return sharing->router_copy().last_pointer.x == x; }));
    }
    put(1919, 500);
    ASSERT_TRUE(eventually([&] { return sharing->router_copy().target == "B"; })) << "the pointer never crossed";
    EXPECT_DOUBLE_EQ(sharing->router_copy().position.x, 0.015);
    // Moves right after the cursor's warp pass as its echoes.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(host.mutex);
        return !host.routes.empty() && host.routes.back() == "B";
    }));
    std::this_thread::sleep_for(100ms);
    // The pen moves 9 px left: B's pointer moves 9 of B's pixels.
    put(1910, 500);
    ASSERT_TRUE(eventually([&] { return sharing->router_copy().position.x != 0.015; }));
    EXPECT_NEAR(sharing->router_copy().position.x, 0.015 - 9.0 / 1920, 1e-9);
    put(1700, 500);
    EXPECT_TRUE(eventually([&] { return sharing->router_copy().target == "self"; })) << "the pointer never came home";
}

TEST_F(X11SharingTest, ReceivedInputIsPostedAndNotSentBack) {
    const auto before = sent().size();
    sharing->queue_injected_input(protocol::KeyInput{Key(KeyName::KeyQ), true});
    sharing->queue_injected_input(protocol::KeyInput{Key(KeyName::KeyQ), false});
    sharing->queue_injected_input(protocol::PointerInput{0.5, 0.25});
    ASSERT_TRUE(eventually([&] { return window_keys() == std::vector<unsigned>{24}; }));
    Client reader(server.name());
    ASSERT_TRUE(eventually([&] {
        Window r, c;
        int x, y, wx, wy;
        unsigned mask;
        XQueryPointer(reader.display, DefaultRootWindow(reader.display), &r, &c, &x, &y, &wx, &wy, &mask);
        return x == 960 && y == 270;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent().size(), before);
    EXPECT_EQ(sharing->router_copy().target, "self");
    std::lock_guard lock(host.mutex);
    EXPECT_FALSE(host.error);
}

TEST_F(X11SharingTest, AMonitorAddedWhileInputIsAwayBringsItHome) {
    cross_right();
    Display* d = window_client->display;
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, "RIGHT", False);
    m->x = 1920;
    m->width = 1920;
    m->height = 1080;
    m->mwidth = 254;
    m->mheight = 286;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] { return sharing->router_copy().target == "self"; }))
        << "the display change did not bring input home";
    EXPECT_TRUE(eventually([&] { return !keyboard_held_by_us(); }));
}

// The display watcher sleeps until something changes: losing the
// permissions while input is away wakes it, and input comes home.
TEST_F(X11SharingTest, PermissionsLostWhileInputIsAwayBringItHome) {
    cross_right();
    {
        std::lock_guard lock(host.mutex);
        host.is_ready = false;
    }
    sharing->permissions_changed();
    ASSERT_TRUE(eventually([&] { return sharing->router_copy().target == "self"; }))
        << "the lost permissions did not bring input home";
    EXPECT_TRUE(eventually([&] { return !keyboard_held_by_us(); }));
}

}  // namespace
}  // namespace corvane::input
