#pragma once
// Two simulated computers, A left of B, each with its own Xvfb and a test
// node running real input sharing, both Linux members of one group and known
// to each other on their network. The test's own X clients play A's
// physical mouse and keyboard (XTest: relative motion as a mouse moves,
// absolute motion as a tablet does; a warp is no motion and does not cross),
// and B's for B controlling A, and read both servers: the pointer, the
// keyboard state and the key and button events of a focused window on B. Header-only, for the test and the benchmark.
//
// With `room_for_displays` every screen is 3840x2160: A's desktop is all of
// it, B's starts as one 1920x1080 monitor in the top left and the test adds
// and removes RandR monitors beside it. With `heartbeats` the nodes run
// discovery, whose heartbeats (on the nodes' clocks, moved by `heartbeat()`)
// carry each one's displays to the other. With `system_clock` time runs on
// the nodes (heartbeats then come by themselves). With `row_of_three` a
// third computer C stands right of B, with a screen of B's size.

#include "network/tests/computers.hpp"
#include "network/tests/node_process.hpp"

#include "base/random.hpp"
#include "testhost.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>  // before Status goes, for the benchmark's timing
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include "lib/tests/x_client.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane::lib::testing {

using network::testing::NodeProcess;
using namespace std::chrono_literals;

class TwoComputers {
public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;

    struct Options {
        bool room_for_displays = false;
        bool heartbeats = false;
        bool system_clock = false;
        bool row_of_three = false;
    };
    TwoComputers() = default;
    explicit TwoComputers(Options options) : options_(options) {}

    ~TwoComputers() {
        a.reset();
        b.reset();
        c.reset();
        driver.reset();
        reader.reset();
        reader_c.reset();
        window_client_.reset();
        hosts.reset();
        std::error_code ec;
        for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
    }

    // Starts everything; the error says what did not.
    Status start() {
        const int screen_w = options_.room_for_displays ? 2 * kWidth : kWidth;
        const int screen_h = options_.room_for_displays ? 2 * kHeight : kHeight;
        std::vector<std::string> names = {"a", "b"};
        if (options_.row_of_three) names.push_back("c");
        auto started = testhost::Hosts::start(
            {.hosts = names, .without_avahi = names, .xvfb = fmt::format("{}x{}", screen_w, screen_h)});
        if (!started) return unexpected(started.error());
        hosts = std::move(*started);
        if (options_.room_for_displays)
            if (auto set = monitor_on_b("LEFT", 0, 0, "screen"); !set) return set;
        driver = std::make_unique<XClient>(*hosts, "a");
        reader = std::make_unique<XClient>(*hosts, "b");
        if (!driver->get() || !reader->get()) return fail("the test cannot open the hosts' X servers");
        if (auto shown = show_window_on_b(); !shown) return shown;
        focus_client_ = std::make_unique<XClient>(*hosts, "a");
        if (auto shown = show_focused_window(*focus_client_, "A", 1, 1); !shown) return shown;

        auto ca = network::testing::computer(1, "Left", Platform::Linux);
        auto cb = network::testing::computer(2, "Right", Platform::Linux);
        auto cc = network::testing::computer(3, "Far", Platform::Linux);
        std::vector<DeviceIdentity> members = {ca.identity, cb.identity};
        if (options_.row_of_three) members.push_back(cc.identity);
        GroupState group = network::testing::test_group(members);
        group.layout = side_by_side(ca.identity.id, cb.identity.id, 1, 0);
        if (options_.row_of_three) {
            const DisplayInfo screen{"1", "Screen", 0, 0, kWidth, kHeight, true};
            group.layout.push_back(LayoutNode{cc.identity.id, 2, 0, 1, 1, {screen}});
            reader_c = std::make_unique<XClient>(*hosts, "c");
            if (!reader_c->get()) return fail("the test cannot open C's X server");
        }
        a = node("a", ca, group);
        b = node("b", cb, group);
        if (options_.row_of_three) c = node("c", cc, group);
        std::vector<NodeProcess*> nodes = {a.get(), b.get()};
        if (c) nodes.push_back(c.get());
        for (auto* seer : nodes)
            for (auto* seen : nodes) {
                if (seer == seen) continue;
                auto command = seen->contact();
                command.emplace("cmd", "meet");
                seer->call(std::move(command));
            }
        return {};
    }

    // The group's layout with B one cell (dx, dy) away from A, put on A by
    // the layout command (A's layout alone decides A's routes).
    static std::vector<LayoutNode> side_by_side(const std::string& a_id, const std::string& b_id, int dx, int dy) {
        const DisplayInfo screen{"1", "Screen", 0, 0, kWidth, kHeight, true};
        return {LayoutNode{a_id, double(std::max(-dx, 0)), double(std::max(-dy, 0)), 1, 1, {screen}},
                LayoutNode{b_id, double(std::max(dx, 0)), double(std::max(dy, 0)), 1, 1, {screen}}};
    }
    void place_b(int dx, int dy) const {
        a->call({{"cmd", "update_layout"}, {"layout", codec::to_json_value(side_by_side(a->id(), b->id(), dx, dy))}});
    }
    // The number of displays A's layout holds for B.
    [[nodiscard]] std::size_t displays_of_b_on_a() const {
        const auto view = a->snapshot();
        const auto* group = view.get("group");
        const auto* layout = group ? group->get("layout") : nullptr;
        if (layout && layout->as_array())
            for (const auto& n : *layout->as_array())
                if (n.get("deviceId") && n.get("deviceId")->as_string() && *n.get("deviceId")->as_string() == b->id())
                    return n.get("displays")->as_array()->size();
        return 0;
    }
    // A RandR monitor of width x height (1920x1080 unless given) at (x, y)
    // on B's screen, on `output` or on none; `remove_monitor_on_b` takes it
    // away again.
    Status monitor_on_b(const std::string& name, int x, int y, const std::string& output = "none", int width = kWidth,
                        int height = kHeight) const {
        return xrandr_on_b({"--setmonitor", name, fmt::format("{}/508x{}/286+{}+{}", width, height, x, y), output});
    }
    Status remove_monitor_on_b(const std::string& name) const { return xrandr_on_b({"--delmonitor", name}); }
    // The same on A's screen.
    Status monitor_on_a(const std::string& name, int x, int y, const std::string& output, int width,
                        int height) const {
        return xrandr_on("a", {"--setmonitor", name, fmt::format("{}/508x{}/286+{}+{}", width, height, x, y), output});
    }
    // The group's layout as A holds it.
    [[nodiscard]] std::vector<LayoutNode> layout_on_a() const {
        const auto view = a->snapshot();
        const auto* group = view.get("group");
        const auto* layout = group ? group->get("layout") : nullptr;
        if (!layout) return {};
        return codec::from_json_value<std::vector<LayoutNode>>(*layout).value_or(std::vector<LayoutNode>{});
    }
    // One heartbeat period on both nodes' clocks: each pings the other.
    void heartbeat() const {
        for (auto* n : {a.get(), b.get()}) n->call({{"cmd", "advance"}, {"ms", codec::JsonValue::from_uint(4000)}});
    }

    void nudge(int dx, int dy) const {
        XTestFakeRelativeMotionEvent(driver->get(), dx, dy, CurrentTime);
        XFlush(driver->get());
    }
    void key(unsigned code, bool down) const { key_on(*driver, code, down); }
    // Puts A's pointer at (x, y) as an absolute device does (a tablet, a
    // touch screen, a virtual machine's pointer): XTest's absolute motion
    // takes the server's path for such devices.
    void move_a_to(int x, int y) const {
        XTestFakeMotionEvent(driver->get(), -1, x, y, CurrentTime);
        XFlush(driver->get());
    }
    // One click of button `button` on A (4 and 5 are a wheel notch up and down).
    void click_on_a(unsigned button) const { click_on(*driver, button); }
    // B's own mouse and keyboard, for B controlling A.
    void nudge_b(int dx, int dy) const {
        XTestFakeRelativeMotionEvent(reader->get(), dx, dy, CurrentTime);
        XFlush(reader->get());
    }
    void key_on_b(unsigned code, bool down) const { key_on(*reader, code, down); }
    void click_on_b(unsigned button) const { click_on(*reader, button); }
    // Pushes A's pointer over its right edge until B's pointer moves (it
    // enters at B's left edge); false after 10 s. One move at a time, each
    // once the last has shown on A, until A's program holds A's keyboard: it
    // has routed the crossing then, and moves queued behind it would carry
    // B's pointer on from its entry. A move that takes the pointer to A's
    // last pixel is given time to be that crossing. B's pointer may have
    // been at the entry already: small moves, each once the last has shown
    // on B, show it there.
    bool cross_into_b() const {
        const Pointer before = pointer_on_b();
        auto b_moved = [&] {
            const Pointer now = pointer_on_b();
            return now.x != before.x || now.y != before.y;
        };
        const bool crossed = within(10s, [&] {
            if (!keyboard_free_on_a()) return true;
            const Pointer last = pointer_on_a();
            nudge(100, 0);
            within(1s, [&] {
                const Pointer now = pointer_on_a();
                const bool shown = now.x != last.x || now.y != last.y;
                return !keyboard_free_on_a() || (shown && now.x < DisplayWidth(driver->get(), 0) - 1);
            });
            return !keyboard_free_on_a();
        });
        return crossed && within(10s, [&] {
                   if (b_moved()) return true;
                   nudge(10, 0);
                   return within(1s, b_moved);
               });
    }
    // Nudges A's pointer by (dx, 0) until `done`; false after 10 s.
    bool push(int dx, const std::function<bool()>& done) const {
        return within(10s, [&] {
            nudge(dx, 0);
            std::this_thread::sleep_for(5ms);
            return done();
        });
    }

    // A pointer as its X server reports it, with the button mask.
    struct Pointer {
        int x = 0, y = 0;
        unsigned buttons = 0;
    };
    [[nodiscard]] Pointer pointer_on_b() const { return pointer(*reader); }
    [[nodiscard]] Pointer pointer_on_c() const { return pointer(*reader_c); }
    [[nodiscard]] Pointer pointer_on_a() const { return pointer(*driver); }
    // Puts A's pointer at (x, y) as a warp: no motion that the program sees.
    void warp_a(int x, int y) const {
        XWarpPointer(driver->get(), None, DefaultRootWindow(driver->get()), 0, 0, 0, 0, x, y);
        XSync(driver->get(), False);
    }
    struct Size {
        int width = 0, height = 0;
    };
    [[nodiscard]] Size screen_of_a() const {
        Display* d = driver->get();
        return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    }
    [[nodiscard]] bool key_down_on_b(unsigned code) const { return key_down(*reader, code); }
    [[nodiscard]] bool key_down_on_a(unsigned code) const { return key_down(*driver, code); }
    [[nodiscard]] bool key_down_on_c(unsigned code) const { return key_down(*reader_c, code); }
    // No key and no pointer button is down on the X server, or what is.
    [[nodiscard]] static std::optional<std::string> held_on(const XClient& client) {
        char keys[32];
        XQueryKeymap(client.get(), keys);
        std::string held;
        for (unsigned code = 0; code < 256; ++code)
            if ((keys[code / 8] >> (code % 8)) & 1) held += fmt::format(" key {}", code);
        if (unsigned buttons = pointer(client).buttons & 0x1F00) held += fmt::format(" buttons {:#x}", buttons);
        if (held.empty()) return std::nullopt;
        return held;
    }
    // The keycodes of the key presses B's focused window has received so far.
    std::vector<unsigned> typed_on_b() {
        read_window_on_b();
        return typed_;
    }
    // The buttons of the button presses it has received so far.
    std::vector<unsigned> clicked_on_b() {
        read_window_on_b();
        return clicked_;
    }
    // Where on B's screen each of those presses was.
    std::vector<Pointer> clicks_on_b() {
        read_window_on_b();
        return clicks_;
    }
    // The keycodes of the key presses A's focused window has received.
    std::vector<unsigned> typed_on_a() const {
        read_focus_on_a();
        return typed_a_;
    }
    // Caps Lock and Num Lock as each X server holds them, and setting them
    // as a keyboard in front of that computer would.
    struct Locks {
        bool caps = false, num = false;
        friend bool operator==(const Locks&, const Locks&) = default;
    };
    [[nodiscard]] Locks locks_on_a() const { return locks(*driver); }
    [[nodiscard]] Locks locks_on_b() const { return locks(*reader); }
    void set_locks_on_a(Locks l) const { set_locks(*driver, l); }
    void set_locks_on_b(Locks l) const { set_locks(*reader, l); }
    // A's keyboard is free: no grab of the program holds it. Told by the
    // focus events of a window of the test's: a grab of its own to probe with
    // could refuse the program's hold and send input home.
    [[nodiscard]] bool keyboard_free_on_a() const {
        read_focus_on_a();
        return !grabbed_a_;
    }
    [[nodiscard]] bool keyboard_free_on_b() const {
        read_window_on_b();
        return !grabbed_b_;
    }

    std::unique_ptr<testhost::Hosts> hosts;
    std::unique_ptr<XClient> driver, reader, reader_c;  // on A, on B, on C
    std::unique_ptr<NodeProcess> a, b, c;

private:
    static void key_on(const XClient& client, unsigned code, bool down) {
        XTestFakeKeyEvent(client.get(), code, down ? True : False, CurrentTime);
        XFlush(client.get());
    }
    static void click_on(const XClient& client, unsigned button) {
        XTestFakeButtonEvent(client.get(), button, True, CurrentTime);
        XTestFakeButtonEvent(client.get(), button, False, CurrentTime);
        XFlush(client.get());
    }
    static Locks locks(const XClient& client) {
        XkbStateRec state{};
        XkbGetState(client.get(), XkbUseCoreKbd, &state);
        const unsigned num = XkbKeysymToModifiers(client.get(), XK_Num_Lock);
        return {(state.locked_mods & LockMask) != 0, (state.locked_mods & num) != 0};
    }
    static void set_locks(const XClient& client, Locks l) {
        const unsigned num = XkbKeysymToModifiers(client.get(), XK_Num_Lock);
        XkbLockModifiers(client.get(), XkbUseCoreKbd, LockMask | num, (l.caps ? LockMask : 0) | (l.num ? num : 0));
        XSync(client.get(), False);
    }
    static bool key_down(const XClient& client, unsigned code) {
        char keys[32];
        XQueryKeymap(client.get(), keys);
        return (keys[code / 8] >> (code % 8)) & 1;
    }
    // Whether another client's keyboard grab holds the focus, after `e`.
    static void note_grab(const XEvent& e, bool& grabbed) {
        if (e.type == FocusOut && e.xfocus.mode == NotifyGrab) grabbed = true;
        if (e.type == FocusIn && e.xfocus.mode == NotifyUngrab) grabbed = false;
    }
    void read_window_on_b() const {
        Display* d = window_client_->get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == KeyPress) typed_.push_back(e.xkey.keycode);
            if (e.type == ButtonPress) {
                clicked_.push_back(e.xbutton.button);
                clicks_.push_back({e.xbutton.x_root, e.xbutton.y_root, e.xbutton.button});
            }
            note_grab(e, grabbed_b_);
        }
    }
    void read_focus_on_a() const {
        Display* d = focus_client_->get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == KeyPress) typed_a_.push_back(e.xkey.keycode);
            note_grab(e, grabbed_a_);
        }
    }
    static Pointer pointer(const XClient& client) {
        Window root, child;
        int wx, wy;
        Pointer p;
        XQueryPointer(client.get(), DefaultRootWindow(client.get()), &root, &child, &p.x, &p.y, &wx, &wy, &p.buttons);
        return p;
    }
    Status xrandr_on_b(std::vector<std::string> args) const { return xrandr_on("b", std::move(args)); }
    Status xrandr_on(const std::string& host, std::vector<std::string> args) const {
        args.insert(args.begin(), "xrandr");
        auto ran = hosts->run(host, args, testhost::Seconds(10));
        if (!ran) return unexpected(ran.error());
        if (ran->status != 0) return failf("xrandr on {} failed: {}", host, ran->text);
        return {};
    }

    std::unique_ptr<NodeProcess> node(const std::string& host, const network::testing::Computer& me,
                                      const GroupState& group) {
        auto dir = std::filesystem::temp_directory_path() / ("corvane-input-" + random_uuid_v4());
        dirs_.push_back(dir);
        (void)storage::StateStore::in_directory(dir).value().save(network::testing::member_state(me, group));
        std::vector<std::string> launcher{testhost::tool_path(), "run", hosts->run_id(), host, "--env", "--"};
        if (options_.heartbeats) launcher.insert(launcher.end(), {"env", "CORVANE_TEST_DISCOVERY=1"});
        std::vector<std::string> switches{"--real-input"};
        if (options_.system_clock) switches.push_back("--system-clock");
        return std::make_unique<NodeProcess>(dir, hosts->address(host), std::move(launcher), std::move(switches));
    }

    Status show_window_on_b() {
        window_client_ = std::make_unique<XClient>(*hosts, "b");
        return show_focused_window(*window_client_, "B", kWidth, kHeight);
    }
    // A focused window on `client`'s server that hears keys, buttons and
    // the focus going to a grab and back.
    static Status show_focused_window(const XClient& client, const char* name, int width, int height) {
        Display* d = client.get();
        if (!d) return failf("the test cannot open {}'s X server", name);
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
        XSelectInput(d, w, KeyPressMask | ButtonPressMask | StructureNotifyMask | FocusChangeMask);
        XMapWindow(d, w);
        XSync(d, False);
        bool mapped = within(5s, [&] {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == MapNotify) return true;
            }
            return false;
        });
        if (!mapped) return failf("the window on {} was never mapped", name);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        return {};
    }

    Options options_;
    std::vector<std::filesystem::path> dirs_;
    std::unique_ptr<XClient> window_client_, focus_client_;  // on B, on A
    mutable std::vector<unsigned> typed_;
    mutable std::vector<unsigned> clicked_;
    mutable std::vector<Pointer> clicks_;
    mutable std::vector<unsigned> typed_a_;
    mutable bool grabbed_a_ = false, grabbed_b_ = false;
};

}  // namespace corvane::lib::testing
