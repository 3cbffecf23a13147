#pragma once
// Two simulated computers, A left of B, each with its own Xvfb and a test
// node running real input sharing, both Linux members of one group and known
// to each other on their network. The test's own X clients play A's
// physical mouse and keyboard (XTest, relative motion: an absolute warp
// would not cross) and read B's server: the pointer, the keyboard state and
// a focused window's key events. Header-only, for the test and the benchmark.

#include "network/tests/computers.hpp"
#include "network/tests/node_process.hpp"

#include "base/random.hpp"
#include "testhost.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>  // before Status goes, for the benchmark's timing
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
#include <thread>

namespace corvane::lib::testing {

using network::testing::NodeProcess;
using namespace std::chrono_literals;

class TwoComputers {
public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;

    ~TwoComputers() {
        a.reset();
        b.reset();
        driver.reset();
        reader.reset();
        window_client_.reset();
        hosts.reset();
        std::error_code ec;
        for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
    }

    // Starts everything; the error says what did not.
    Status start() {
        auto started = testhost::Hosts::start(
            {.hosts = {"a", "b"}, .without_avahi = {"a", "b"}, .xvfb = fmt::format("{}x{}", kWidth, kHeight)});
        if (!started) return unexpected(started.error());
        hosts = std::move(*started);
        driver = std::make_unique<XClient>(*hosts, "a");
        reader = std::make_unique<XClient>(*hosts, "b");
        if (!driver->get() || !reader->get()) return fail("the test cannot open the hosts' X servers");
        if (auto shown = show_window_on_b(); !shown) return shown;

        auto ca = network::testing::computer(1, "Left", Platform::Linux);
        auto cb = network::testing::computer(2, "Right", Platform::Linux);
        GroupState group = network::testing::test_group({ca.identity, cb.identity});
        const DisplayInfo screen{"1", "Screen", 0, 0, kWidth, kHeight, true};
        group.layout = {LayoutNode{ca.identity.id, 0, 0, 1, 1, {screen}},
                        LayoutNode{cb.identity.id, 1, 0, 1, 1, {screen}}};
        a = node("a", ca, group);
        b = node("b", cb, group);
        for (auto [seer, seen] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
            auto command = seen->contact();
            command.emplace("cmd", "meet");
            seer->call(std::move(command));
        }
        return {};
    }

    void nudge(int dx, int dy) const {
        XTestFakeRelativeMotionEvent(driver->get(), dx, dy, CurrentTime);
        XFlush(driver->get());
    }
    void key(unsigned code, bool down) const {
        XTestFakeKeyEvent(driver->get(), code, down ? True : False, CurrentTime);
        XFlush(driver->get());
    }
    // Pushes A's pointer over its right edge until B's pointer moves (it
    // enters at B's left edge); false after 10 s.
    bool cross_into_b() const {
        const Pointer before = pointer_on_b();
        return push(100, [&] {
            const Pointer now = pointer_on_b();
            return now.x != before.x || now.y != before.y;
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

    // B's pointer as its X server reports it, with the button mask.
    struct Pointer {
        int x = 0, y = 0;
        unsigned buttons = 0;
    };
    [[nodiscard]] Pointer pointer_on_b() const {
        Window root, child;
        int wx, wy;
        Pointer p;
        XQueryPointer(reader->get(), DefaultRootWindow(reader->get()), &root, &child, &p.x, &p.y, &wx, &wy, &p.buttons);
        return p;
    }
    [[nodiscard]] bool key_down_on_b(unsigned code) const {
        char keys[32];
        XQueryKeymap(reader->get(), keys);
        return (keys[code / 8] >> (code % 8)) & 1;
    }
    // The keycodes of the key presses B's focused window has received so far.
    std::vector<unsigned> typed_on_b() {
        Display* d = window_client_->get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == KeyPress) typed_.push_back(e.xkey.keycode);
        }
        return typed_;
    }
    // A's keyboard is free: no grab of the program holds it.
    [[nodiscard]] bool keyboard_free_on_a() const {
        Display* d = driver->get();
        const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return r == GrabSuccess;
    }

    std::unique_ptr<testhost::Hosts> hosts;
    std::unique_ptr<XClient> driver, reader;  // on A, on B
    std::unique_ptr<NodeProcess> a, b;

private:
    std::unique_ptr<NodeProcess> node(const std::string& host, const network::testing::Computer& me,
                                      const GroupState& group) {
        auto dir = std::filesystem::temp_directory_path() / ("corvane-input-" + random_uuid_v4());
        dirs_.push_back(dir);
        (void)storage::StateStore::in_directory(dir).value().save(network::testing::member_state(me, group));
        return std::make_unique<NodeProcess>(
            dir, hosts->address(host),
            std::vector<std::string>{testhost::tool_path(), "run", hosts->run_id(), host, "--env", "--"},
            std::vector<std::string>{"--real-input"});
    }

    Status show_window_on_b() {
        window_client_ = std::make_unique<XClient>(*hosts, "b");
        Display* d = window_client_->get();
        if (!d) return fail("the test cannot open B's X server");
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, 0, 0);
        XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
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
        if (!mapped) return fail("the window on B was never mapped");
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        return {};
    }

    std::vector<std::filesystem::path> dirs_;
    std::unique_ptr<XClient> window_client_;
    std::vector<unsigned> typed_;
};

}  // namespace corvane::lib::testing
