// The X11 backend against a real Xvfb: a second client of the test plays
// the physical keyboard and mouse through XTest, a test window and
// XQueryPointer read what reached the server, and RandR monitors are added
// while the backend runs.

#include "kestrin/x11.hpp"
#include "input/routing/keys.hpp"

#include <gtest/gtest.h>

#include "xvfb.hpp"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XInput2.h>
#include <sys/wait.h>
#include <csignal>

// X.h names event codes as kestrin names its events.
constexpr int kXKeyPress = KeyPress;
constexpr int kXButtonPress = ButtonPress;
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// Waits for `done`, at most 5 s of real time.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return done();
}

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.name().empty()) << server.error();
        backend = make_x11_backend(server.name());
        driver = std::make_unique<Client>(server.name());
        ASSERT_TRUE(driver->display);
    }
    void TearDown() override {
        if (backend) backend->stop_grab();
        if (capture.joinable()) capture.join();
    }

    void start_capture(Verdict verdict = Pass{}) {
        capture = std::thread([this, verdict] {
            auto r = backend->grab([this, verdict](const Captured& c) {
                if (react) react(c);
                std::lock_guard lock(mutex);
                seen.push_back(c);
                return verdict;
            });
            std::lock_guard lock(mutex);
            ended = r ? std::optional(r) : std::optional<std::optional<GrabError>>(std::nullopt);
        });
        // Ready once a driver event comes through.
        ASSERT_TRUE(eventually([&] {
            XTestFakeRelativeMotionEvent(driver->display, 1, 0, CurrentTime);
            XFlush(driver->display);
            std::this_thread::sleep_for(5ms);
            return count() > 0;
        })) << "capture never saw the driver's motion";
        // Let the last nudges in flight arrive before the test's own events.
        for (std::size_t n = 0; n != count();) {
            n = count();
            std::this_thread::sleep_for(30ms);
        }
        std::lock_guard lock(mutex);
        seen.clear();
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    std::vector<Captured> events() {
        std::lock_guard lock(mutex);
        return seen;
    }
    void drive_key(unsigned keycode, bool press) {
        XTestFakeKeyEvent(driver->display, keycode, press, CurrentTime);
        XFlush(driver->display);
    }

    testing::Xvfb server;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<Client> driver;
    std::thread capture;
    // Runs on the capture thread for every event, before it is recorded.
    std::function<void(const Captured&)> react;
    std::mutex mutex;
    std::vector<Captured> seen;
    std::optional<std::optional<GrabError>> ended;
};

// A focused window of a third client that records the keys it receives.
struct TestWindow {
    explicit TestWindow(const std::string& name) : client(name) {
        Display* d = client.display;
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d, window,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(d, window);
        XSync(d, False);
        eventually([&] {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == MapNotify) mapped = true;
            }
            return mapped;
        });
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    // Key codes of the key presses received so far.
    std::vector<unsigned> presses() {
        Display* d = client.display;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == kXKeyPress) keys.push_back(e.xkey.keycode);
            if (e.type == kXButtonPress) buttons.push_back(e.xbutton.button);
            // Another client took the keyboard while this window had the focus.
            if (e.type == FocusOut && e.xfocus.mode == NotifyGrab) grabbed_away = true;
        }
        return keys;
    }
    Client client;
    Window window = 0;
    bool mapped = false;
    bool grabbed_away = false;
    std::vector<unsigned> keys;
    std::vector<unsigned> buttons;
};

TEST_F(X11Test, CapturedEventsAreOursOnlyWhenThisProcessPostedThem) {
    start_capture();
    // The server orders the requests of one client, not those of two: each
    // step waits until capture saw the previous client's events.
    XTestFakeRelativeMotionEvent(driver->display, 7, -3, CurrentTime);
    drive_key(38, true);
    ASSERT_TRUE(eventually([&] { return count() >= 2; })) << "saw " << count() << " events";
    ASSERT_TRUE(backend->simulate(KeyPress{Key(KeyName::KeyS)}) == Posted::Yes);
    ASSERT_TRUE(eventually([&] { return count() >= 3; })) << "saw " << count() << " events";
    drive_key(39, true);  // the same key right after the injected one: still physical
    drive_key(39, false);
    drive_key(38, false);
    XTestFakeButtonEvent(driver->display, 4, True, CurrentTime);
    XTestFakeButtonEvent(driver->display, 4, False, CurrentTime);
    XFlush(driver->display);
    ASSERT_TRUE(eventually([&] { return count() >= 7; })) << "saw " << count() << " events";
    ASSERT_TRUE(backend->simulate(KeyRelease{Key(KeyName::KeyS)}) == Posted::Yes);
    ASSERT_TRUE(backend->simulate(Wheel{1, 0}) == Posted::Yes);
    ASSERT_TRUE(backend->simulate(MouseMove{100, 200}) == Posted::Yes);
    ASSERT_TRUE(backend->simulate(ButtonPress{Button(ButtonName::Right)}) == Posted::Yes);
    ASSERT_TRUE(backend->simulate(ButtonRelease{Button(ButtonName::Right)}) == Posted::Yes);
    ASSERT_TRUE(eventually([&] { return count() >= 11; })) << "saw " << count() << " events";

    struct Seen {
        EventType type;
        bool injected;
    };
    // The driver's and this process's events in server order; keycode 38 is
    // A, 39 is S.
    const Seen expected[] = {
        {MouseMove{}, false},
        {KeyPress{Key(KeyName::KeyA)}, false},
        {KeyPress{Key(KeyName::KeyS)}, true},
        {KeyPress{Key(KeyName::KeyS)}, false},
        {KeyRelease{Key(KeyName::KeyS)}, false},
        {KeyRelease{Key(KeyName::KeyA)}, false},
        {Wheel{0, 1}, false},
        {KeyRelease{Key(KeyName::KeyS)}, true},
        {Wheel{1, 0}, true},
        {MouseMove{100, 200}, true},
        {ButtonPress{Button(ButtonName::Right)}, true},
    };
    auto got = events();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].meta.injected, expected[i].injected);
        if (std::holds_alternative<MouseMove>(expected[i].type) && !expected[i].injected) {
            ASSERT_TRUE(std::holds_alternative<MouseMove>(got[i].event.event_type));
            EXPECT_TRUE(got[i].meta.has_delta);
            EXPECT_EQ(got[i].meta.delta_x, 7);
            EXPECT_EQ(got[i].meta.delta_y, -3);
        } else if (std::holds_alternative<MouseMove>(expected[i].type)) {
            // This process's own motion is recognised, not read.
            EXPECT_TRUE(std::holds_alternative<MouseMove>(got[i].event.event_type));
        } else {
            EXPECT_TRUE(got[i].event.event_type == expected[i].type);
        }
    }
}

TEST_F(X11Test, InjectionReachesTheServerAsAnIndependentClientSeesIt) {
    TestWindow window(server.name());
    ASSERT_TRUE(window.mapped);
    EXPECT_EQ(backend->simulate(KeyPress{Key(KeyName::KeyQ)}), Posted::Yes);
    EXPECT_EQ(backend->simulate(KeyRelease{Key(KeyName::KeyQ)}), Posted::Yes);
    EXPECT_TRUE(eventually([&] { return window.presses() == std::vector<unsigned>{24}; }));

    Client reader(server.name());
    auto pointer = [&] {
        Window r, c;
        int x, y, wx, wy;
        unsigned mask = 0;
        XQueryPointer(reader.display, DefaultRootWindow(reader.display), &r, &c, &x, &y, &wx, &wy, &mask);
        return std::tuple{x, y, mask};
    };
    EXPECT_EQ(backend->simulate(MouseMove{1234, 567}), Posted::Yes);
    EXPECT_EQ(backend->simulate(ButtonPress{Button(ButtonName::Middle)}), Posted::Yes)
        << "the middle button posts here";
    EXPECT_TRUE(eventually([&] {
        auto [x, y, mask] = pointer();
        return x == 1234 && y == 567 && (mask & Button2Mask);
    }));
    EXPECT_EQ(backend->simulate(ButtonRelease{Button(ButtonName::Middle)}), Posted::Yes);
    EXPECT_TRUE(eventually([&] { return (std::get<2>(pointer()) & Button2Mask) == 0; }));
    EXPECT_EQ(backend->warp(10, 20), 0);
    EXPECT_TRUE(eventually([&] { return std::get<0>(pointer()) == 10 && std::get<1>(pointer()) == 20; }));
    EXPECT_EQ(backend->pointer_position(), (std::pair{10.0, 20.0}));

    // What this desktop has no code for is unsupported, not a failure.
    EXPECT_EQ(backend->simulate(ButtonPress{Button::unknown(5)}), Posted::Unsupported) << "a wheel button";
    EXPECT_EQ(backend->simulate(KeyPress{Key(KeyName::Function)}), Posted::Unsupported);
    EXPECT_EQ(backend->simulate(KeyPress{Key::unknown(0x4357000E)}), Posted::Unsupported);
}

// XTest's absolute motion takes the server's absolute path, the one a
// tablet's, a touch screen's or a virtual machine's pointer driver posts
// through: the raw event carries the position, and the pointer is put
// there. Capture reads such moves as positions, moving by their changes;
// relative motion of the same device stays motion. Each move waits for the
// last, as a hand would.
TEST_F(X11Test, AbsoluteMotionIsReadAsPositionsAndRelativeMotionAsMotion) {
    start_capture();
    auto post = [&](bool absolute, int x, int y) {
        const std::size_t before = count();
        if (absolute) XTestFakeMotionEvent(driver->display, -1, x, y, CurrentTime);
        else XTestFakeRelativeMotionEvent(driver->display, x, y, CurrentTime);
        XFlush(driver->display);
        EXPECT_TRUE(eventually([&] { return count() > before; }));
        return events().back();
    };
    const Captured at = post(true, 1000, 500);
    EXPECT_TRUE(at.meta.absolute);
    EXPECT_TRUE(at.meta.has_delta);
    EXPECT_TRUE(at.event.event_type == EventType(MouseMove{1000, 500}));
    const Captured on = post(true, 1030, 480);
    EXPECT_TRUE(on.meta.absolute);
    EXPECT_EQ(on.meta.delta_x, 30);
    EXPECT_EQ(on.meta.delta_y, -20);
    const Captured edge = post(true, 3839, 480);
    EXPECT_TRUE(edge.event.event_type == EventType(MouseMove{3839, 480}));
    EXPECT_EQ(edge.meta.delta_x, 3839 - 1030);
    const Captured by = post(false, -20, 5);
    EXPECT_FALSE(by.meta.absolute);
    EXPECT_EQ(by.meta.delta_x, -20);
    EXPECT_EQ(by.meta.delta_y, 5);
    EXPECT_TRUE(by.event.event_type == EventType(MouseMove{3819, 485}));
}

// Menu (keycode 135) has no name: it is captured with its keycode.
TEST_F(X11Test, AKeyWithoutANameIsCapturedWithItsKeycode) {
    start_capture();
    drive_key(135, true);
    drive_key(135, false);
    ASSERT_TRUE(eventually([&] { return count() >= 2; })) << "saw " << count() << " events";
    auto got = events();
    EXPECT_TRUE(got[0].event.event_type == EventType(KeyPress{Key::unknown(135)}));
    EXPECT_TRUE(got[1].event.event_type == EventType(KeyRelease{Key::unknown(135)}));
    EXPECT_EQ(backend->simulate(KeyPress{Key::unknown(135)}), Posted::Yes);
    EXPECT_EQ(backend->simulate(KeyRelease{Key::unknown(135)}), Posted::Yes);
}

// A press this process posts of a key that is already down reaches capture
// as a repeat, which capture skips: it is still its own, so that a real
// press of that key a moment later is not taken for one.
// A press this process posts of a modifier already down is swallowed by the
// server; its note must not take the next real press of that key for one of
// this process's own.
TEST_F(X11Test, APostedPressThatTheServerSwallowsLeavesNoNoteBehind) {
    start_capture();
    const Key shift(KeyName::ShiftLeft);
    ASSERT_EQ(backend->simulate(KeyPress{shift}), Posted::Yes);
    ASSERT_EQ(backend->simulate(KeyPress{shift}), Posted::Yes);
    ASSERT_EQ(backend->simulate(KeyRelease{shift}), Posted::Yes);
    ASSERT_TRUE(eventually([&] { return count() >= 2; })) << "saw " << count() << " events";
    drive_key(50, true);  // Shift, well within the notes' second
    drive_key(50, false);
    ASSERT_TRUE(eventually([&] { return count() >= 4; })) << "saw " << count() << " events";
    auto got = events();
    ASSERT_EQ(got.size(), 4u) << "the server posted the second press after all";
    EXPECT_TRUE(got[0].meta.injected && got[1].meta.injected);
    ASSERT_TRUE(got[2].event.event_type == EventType(KeyPress{shift}));
    EXPECT_FALSE(got[2].meta.injected) << "the real press was taken for this process's own";
    EXPECT_FALSE(got[3].meta.injected);
}

// The test's own servers start whatever descriptors the process holds: with
// 0 to 7 taken, the report pipe's write end is descriptor 9 itself.
TEST(XvfbServer, StartsWhenItsReportPipeIsDescriptorNine) {
    if (::fcntl(8, F_GETFD) != -1 || ::fcntl(9, F_GETFD) != -1) GTEST_SKIP() << "descriptors 8 and 9 are in use";
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        if (fd >= 8) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    testing::Xvfb server(640, 480);
    for (int fd : held) ::close(fd);
    EXPECT_FALSE(server.name().empty()) << server.error();
}

// A server without XTest lets nothing be posted, and says so before a post.
TEST(X11Injection, AServerWithoutXTestRefusesInjection) {
    testing::Xvfb without(1920, 1080, /*xtest=*/false);
    ASSERT_FALSE(without.name().empty()) << without.error();
    auto refused = make_x11_backend(without.name());
    EXPECT_FALSE(refused->can_inject());
    EXPECT_EQ(refused->simulate(KeyPress{Key(KeyName::KeyA)}), Posted::SimulateError);
    testing::Xvfb with(1920, 1080);
    ASSERT_FALSE(with.name().empty()) << with.error();
    EXPECT_TRUE(make_x11_backend(with.name())->can_inject());
}

TEST_F(X11Test, ExclusiveHoldKeepsKeysFromApplicationsButNotFromCapture) {
    TestWindow window(server.name());
    ASSERT_TRUE(window.mapped);
    start_capture();
    backend->set_exclusive(true);
    // Held once the focused window lost the keyboard to a grab; probing with
    // a grab of our own could make the hold itself fail.
    ASSERT_TRUE(eventually([&] {
        window.presses();
        return window.grabbed_away;
    }));
    drive_key(40, true);
    drive_key(40, false);
    ASSERT_TRUE(eventually([&] { return count() >= 2; }));
    EXPECT_TRUE(window.presses().empty()) << "the focused window saw a key while input was held";

    backend->set_exclusive(false);
    ASSERT_TRUE(eventually([&] {
        drive_key(41, true);
        drive_key(41, false);
        std::this_thread::sleep_for(10ms);
        return !window.presses().empty();
    })) << "keys never reached the window after the hold ended";
}

TEST_F(X11Test, ARefusedHoldEndsCaptureAndLeavesNothingHeld) {
    Client other(server.name());
    ASSERT_EQ(XGrabPointer(other.display, DefaultRootWindow(other.display), False, ButtonPressMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XSync(other.display, False);
    start_capture();
    backend->set_exclusive(true);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ended.has_value();
    }));
    capture.join();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(debug_text(**ended), "MouseHookError(1)");
    // Nothing of ours stays held: the keyboard is free.
    XUngrabPointer(other.display, CurrentTime);
    EXPECT_EQ(XGrabKeyboard(other.display, DefaultRootWindow(other.display), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
}

// The middle button and the back and forward buttons are captured and
// posted like the others: middle-click paste and back/forward reach
// whichever computer has the pointer.
TEST_F(X11Test, TheMiddleAndExtraButtonsAreCapturedAndPosted) {
    TestWindow window(server.name());
    ASSERT_TRUE(window.mapped);
    XWarpPointer(driver->display, None, DefaultRootWindow(driver->display), 0, 0, 0, 0, 20, 20);
    XSync(driver->display, False);
    start_capture();
    struct Case {
        unsigned x_button;
        Button button;
    };
    const Case cases[] = {{2, Button(ButtonName::Middle)}, {8, Button::unknown(8)}, {9, Button::unknown(9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x_button);
        const std::size_t before = count();
        XTestFakeButtonEvent(driver->display, c.x_button, True, CurrentTime);
        XTestFakeButtonEvent(driver->display, c.x_button, False, CurrentTime);
        XFlush(driver->display);
        // The driver's press and release, after this process's own posts of
        // the case before.
        auto driven = [&] {
            std::vector<EventType> out;
            const auto got = events();
            for (std::size_t i = before; i < got.size(); ++i)
                if (!got[i].meta.injected) out.push_back(got[i].event.event_type);
            return out;
        };
        ASSERT_TRUE(eventually([&] { return driven().size() >= 2; })) << "capture never saw the button";
        EXPECT_TRUE(driven() == (std::vector<EventType>{ButtonPress{c.button}, ButtonRelease{c.button}}));
        window.buttons.clear();
        EXPECT_EQ(backend->simulate(ButtonPress{c.button}), Posted::Yes);
        EXPECT_EQ(backend->simulate(ButtonRelease{c.button}), Posted::Yes);
        EXPECT_TRUE(eventually([&] {
            window.presses();
            return std::count(window.buttons.begin(), window.buttons.end(), c.x_button) == 2;
        })) << "the window did not get the driver's press and the posted one";
    }
}

// What the server holds down: keycodes and pointer buttons.
std::string held_on(Display* d) {
    std::string held;
    char keys[32];
    XQueryKeymap(d, keys);
    for (unsigned code = 0; code < 256; ++code)
        if ((keys[code / 8] >> (code % 8)) & 1) held += " key " + std::to_string(code);
    int pointer = 0;
    XIGetClientPointer(d, None, &pointer);
    Window r, c;
    double rx, ry, wx, wy;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (XIQueryPointer(d, pointer, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
        for (int b = 1; b < buttons.mask_len * 8; ++b)
            if (XIMaskIsSet(buttons.mask, b)) held += " button " + std::to_string(b);
        XFree(buttons.mask);
    }
    return held;
}

// A run that ended while it held keys or buttons for a member (killed, or
// crashed) leaves them down: X undoes no client's posted input. The next
// run releases them before it posts anything.
TEST_F(X11Test, WhatAnEndedRunLeftHeldIsReleasedByTheNext) {
    struct Case {
        const char* name;
        std::vector<EventType> presses;
    };
    const Case cases[] = {
        {"Shift", {KeyPress{Key(KeyName::ShiftLeft)}}},
        {"Ctrl and the left button", {KeyPress{Key(KeyName::ControlLeft)}, ButtonPress{Button(ButtonName::Left)}}},
        {"the forward button", {ButtonPress{Button::unknown(9)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto ended = make_x11_backend(server.name());
            for (const auto& e : c.presses) ASSERT_EQ(ended->simulate(e), Posted::Yes);
        }
        ASSERT_TRUE(eventually([&] { return !held_on(driver->display).empty(); })) << "nothing went down";
        auto next = make_x11_backend(server.name());
        next->release_posted();
        EXPECT_TRUE(eventually([&] { return held_on(driver->display).empty(); }))
            << "still held:" << held_on(driver->display);
    }
}

// While another program holds a grab (an open menu, a drag), a hold asked
// for at the moment of crossing is refused without ending capture or
// leaving anything held, and is taken once that grab is gone.
TEST_F(X11Test, AHoldRefusedByAnotherGrabLeavesCaptureRunningAndIsTakenOnceFree) {
    Client other(server.name());
    ASSERT_EQ(XGrabPointer(other.display, DefaultRootWindow(other.display), False, ButtonPressMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XSync(other.display, False);
    std::atomic<bool> ask{false};
    std::atomic<int> refused{0}, taken{0};
    react = [&](const Captured& c) {
        if (!std::holds_alternative<MouseMove>(c.event.event_type) || !ask.exchange(false)) return;
        ++(backend->hold(true) ? taken : refused);
    };
    start_capture();
    // Done once the hold has answered, which comes after the ask is taken.
    auto ask_on_a_move = [&] {
        const int answers = refused.load() + taken.load();
        ask = true;
        XTestFakeRelativeMotionEvent(driver->display, 3, 0, CurrentTime);
        XFlush(driver->display);
        return eventually([&] { return refused.load() + taken.load() > answers; });
    };
    ASSERT_TRUE(ask_on_a_move());
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(ended.has_value()) << "a refused hold ended capture";
    EXPECT_EQ(XGrabKeyboard(other.display, DefaultRootWindow(other.display), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess)
        << "the refused hold kept the keyboard";
    XUngrabKeyboard(other.display, CurrentTime);
    XUngrabPointer(other.display, CurrentTime);
    XSync(other.display, False);
    ASSERT_TRUE(ask_on_a_move());
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(XGrabKeyboard(other.display, DefaultRootWindow(other.display), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              AlreadyGrabbed);
}

// Keys that come in the same batch as the move on which the hold is taken
// (or ended) reach the focused window while the server has not yet taken
// the hold, and the hold from then on (or the other way round): every key is
// either the window's or the hold's, never both, never neither, and capture
// marks those that went the way the hold had been before the change.
TEST_F(X11Test, EachKeyAroundAChangeOfHoldSaysWhetherItWentTheOldWay) {
    TestWindow window(server.name());
    ASSERT_TRUE(window.mapped);
    std::atomic<int> marker{0};
    react = [&](const Captured& c) {
        if (!std::holds_alternative<MouseMove>(c.event.event_type) || c.meta.delta_x != marker.load()) return;
        backend->hold(marker.load() == 11);
    };
    start_capture();
    for (const int move : {11, 13}) {
        SCOPED_TRACE(move == 11 ? "the hold is taken" : "the hold ends");
        marker = move;
        const std::size_t before = count();
        window.keys.clear();
        XTestFakeRelativeMotionEvent(driver->display, move, 0, CurrentTime);
        for (unsigned code = 24; code < 34; ++code) {
            XTestFakeKeyEvent(driver->display, code, True, CurrentTime);
            XTestFakeKeyEvent(driver->display, code, False, CurrentTime);
        }
        XFlush(driver->display);
        ASSERT_TRUE(eventually([&] { return count() >= before + 21; })) << "saw " << count() - before;
        XSync(window.client.display, False);
        std::this_thread::sleep_for(50ms);
        const auto to_window = window.presses();
        const auto got = events();
        for (std::size_t i = before; i < got.size(); ++i) {
            const auto* press = std::get_if<KeyPress>(&got[i].event.event_type);
            if (!press) continue;
            const auto x = corvane::input::routing::x_keycode_from_key(press->key);
            ASSERT_TRUE(x);
            const bool windowed = std::find(to_window.begin(), to_window.end(), *x) != to_window.end();
            // Marked when it went the way the hold had been before.
            const bool reached_hold = (move == 11) != got[i].meta.before_hold_change;
            EXPECT_NE(windowed, reached_hold) << "keycode " << *x;
        }
    }
}

// A screen locker must get the keyboard while input is at a member: when
// one maps its window over the screen (i3lock) or the screen saver starts,
// the hold is given up at once and capture says so.
TEST_F(X11Test, AScreenLockerGetsTheKeyboardWhileInputIsHeld) {
    TestWindow window(server.name());
    ASSERT_TRUE(window.mapped);
    std::atomic<bool> locking{false};
    react = [&](const Captured& c) {
        if (c.meta.locking) locking = true;
    };
    start_capture();
    Client probe(server.name());
    // Another client's grab: refused while the hold or the locker has the keyboard.
    auto keyboard_taken = [&] {
        const int k = XGrabKeyboard(probe.display, DefaultRootWindow(probe.display), False, GrabModeAsync,
                                    GrabModeAsync, CurrentTime);
        if (k == GrabSuccess) XUngrabKeyboard(probe.display, CurrentTime);
        XSync(probe.display, False);
        return k == AlreadyGrabbed;
    };
    auto hold = [&] {
        locking = false;
        window.grabbed_away = false;
        backend->set_exclusive(true);
        return eventually([&] {
            window.presses();
            return window.grabbed_away;
        });
    };

    ASSERT_TRUE(hold());
    XForceScreenSaver(probe.display, ScreenSaverActive);
    XSync(probe.display, False);
    EXPECT_TRUE(eventually([&] { return locking.load(); })) << "the screen saver's start was not noticed";
    EXPECT_FALSE(keyboard_taken()) << "the hold stayed while the screen saver ran";
    XForceScreenSaver(probe.display, ScreenSaverReset);
    XSync(probe.display, False);

    const std::string i3lock = "/usr/bin/i3lock";
    if (::access(i3lock.c_str(), X_OK) != 0) GTEST_SKIP() << "i3lock is not installed";
    ASSERT_TRUE(hold());
    const auto started = std::chrono::steady_clock::now();
    const pid_t locker = ::fork();
    if (locker == 0) {
        ::setenv("DISPLAY", server.name().c_str(), 1);
        ::execl(i3lock.c_str(), "i3lock", "-n", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(locker, 0);
    // i3lock gives up and ends when it cannot grab: running and holding the
    // keyboard after the hold went, it has it.
    EXPECT_TRUE(eventually([&] { return locking.load(); })) << "the locker was not noticed";
    const bool locked = eventually([&] { return keyboard_taken(); });
    const auto took = std::chrono::steady_clock::now() - started;
    int status = 0;
    const bool running = ::waitpid(locker, &status, WNOHANG) == 0;
    EXPECT_TRUE(locked && running) << "i3lock " << (running ? "runs without the keyboard" : "ended");
    RecordProperty("locker_holds_keyboard_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ::kill(locker, SIGTERM);
    ::waitpid(locker, &status, 0);
}

TEST_F(X11Test, MonitorsFollowRandrAndAnAddedMonitorIsNoticed) {
    // The first wait opens the watch and has the displays read anew.
    ASSERT_TRUE(backend->wait_for_display_change(std::chrono::milliseconds(0)));
    EXPECT_FALSE(backend->wait_for_display_change(std::chrono::milliseconds(0)));
    auto initial = backend->monitors();
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0].width, 3840u);
    EXPECT_EQ(initial[0].height, 1080u);

    Client admin(server.name());
    Display* d = admin.display;
    auto add = [&](const char* name, int x, bool primary) {
        XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
        m->name = XInternAtom(d, name, False);
        m->primary = primary;
        m->x = x;
        m->y = 0;
        m->width = 1920;
        m->height = 1080;
        m->mwidth = 508;
        m->mheight = 286;
        XRRSetMonitor(d, DefaultRootWindow(d), m);
        XRRFreeMonitors(m);
        XSync(d, False);
    };
    add("LEFT", 0, true);
    // A monitor set tells no RandR event of its own: the watch sees it anyway.
    EXPECT_TRUE(backend->wait_for_display_change(std::chrono::seconds(10))) << "the new monitor was not noticed";
    add("RIGHT", 1920, false);
    ASSERT_TRUE(eventually([&] { return backend->monitors().size() >= 2; }));
    auto two = backend->monitors();
    std::sort(two.begin(), two.end(), [](auto& a, auto& b) { return a.x < b.x; });
    auto without_screen = std::erase_if(two, [](const Monitor& m) { return m.width == 3840; });
    (void)without_screen;
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].name, "LEFT");
    EXPECT_TRUE(two[0].primary);
    EXPECT_EQ(two[1].x, 1920);
}

TEST_F(X11Test, AWakeEndsADisplayWaitThatHasNoLimit) {
    ASSERT_TRUE(backend->wait_for_display_change(std::chrono::milliseconds(0)));
    auto waited = std::async(std::launch::async, [&] { return backend->wait_for_display_change(std::nullopt); });
    backend->wake_display_watch();
    const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        // Ends the wait with a display change, so that the test can end.
        Client admin(server.name());
        XRRMonitorInfo* m = XRRAllocateMonitor(admin.display, 0);
        m->name = XInternAtom(admin.display, "WOKEN", False);
        m->width = 640;
        m->height = 480;
        XRRSetMonitor(admin.display, DefaultRootWindow(admin.display), m);
        XRRFreeMonitors(m);
        XSync(admin.display, False);
    }
    EXPECT_TRUE(ended) << "the wake did not end the wait";
    EXPECT_FALSE(waited.get()) << "a wake is no display change";
}

TEST_F(X11Test, AServerThatGoesAwayEndsCaptureWithoutEndingTheProcess) {
    start_capture();
    EXPECT_EQ(backend->simulate(MouseMove{5, 5}), Posted::Yes);
    server.kill();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ended.has_value();
    })) << "capture did not notice the lost server";
    capture.join();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ(debug_text(**ended), "IoError");
    EXPECT_EQ(backend->simulate(MouseMove{6, 6}), Posted::SimulateError);
    // Xvfb hands out the lowest free number, so a test running beside this
    // one may already serve the killed server's display again.
    const bool name_taken = [&] {
        Display* d = XOpenDisplay(server.name().c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
    }();
    if (!name_taken) {
        EXPECT_TRUE(backend->monitors().empty());
        EXPECT_NE(backend->warp(1, 1), 0);
    }
    backend->set_cursor_visible(true);
}

}  // namespace
}  // namespace kestrin
