#pragma once
// Two computers' input sharing in one process for the input benchmarks:
// A and B on private X servers side by side, what A sends handed straight
// to B's injection (where the real-time channel will stand). Header-only.

#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "kestrin/x11.hpp"

#include "xvfb.hpp"

#include <X11/extensions/XInput2.h>  // before Status goes, for key_timing.hpp
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::input::bench {

// When each of a thread's steps ran, while a benchmark watches (one thread
// writes, the benchmark reads once that thread has stopped).
struct Stamps {
    std::atomic<std::vector<std::chrono::steady_clock::time_point>*> into{nullptr};
    void note() {
        if (auto* v = into.load(std::memory_order_acquire)) v->push_back(std::chrono::steady_clock::now());
    }
};

// Hands what A sends straight to B's injection; the capture thread's routed
// moves (it asks whether a member moved the pointer) and the hand-overs
// can be timed.
class ForwardingHost : public testing::FakeHost {
public:
    InputSharing* to = nullptr;
    Stamps routed, handed;
    Status send_realtime(std::string_view, const protocol::DatagramEvent& event) override {
        if (const auto* in = std::get_if<protocol::InputEvent>(&event)) {
            if (std::holds_alternative<protocol::PointerInput>(in->value)) handed.note();
            to->queue_injected_input(in->value);
        }
        return {};
    }
    bool take_remote_pointer_seen() override {
        routed.note();
        return FakeHost::take_remote_pointer_seen();
    }
};

// B's host, whose injected pointer moves can be timed.
class InjectingHost : public testing::FakeHost {
public:
    Stamps injected;
    std::uint64_t count_pointer_injected() override {
        injected.note();
        return FakeHost::count_pointer_injected();
    }
};

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        if (done()) return true;
    return false;
}

// [events per second] [seconds] of a benchmark's command line.
struct Pace {
    int rate = 1000;
    int seconds = 10;
};
inline Pace pace_of(int argc, char** argv) {
    return {argc > 1 ? std::atoi(argv[1]) : 1000, argc > 2 ? std::atoi(argv[2]) : 10};
}

// Starts one side's input sharing; false, said on `out`, when it did not
// start (a benchmark of a side that is not running measures nothing).
inline bool started(InputSharing& side, const char* which, std::FILE* out = stderr) {
    const auto status = side.start();
    if (!status) std::fprintf(out, "input sharing on %s did not start: %s\n", which, status.error().full().c_str());
    return status.has_value();
}

struct TwoSides {
    kestrin::testing::Xvfb xa{1920, 1080}, xb{1920, 1080};
    ForwardingHost host_a;
    InjectingHost host_b;
    std::unique_ptr<kestrin::Backend> backend_a, backend_b;
    std::unique_ptr<InputSharing> side_a, side_b;

    // False, said on stderr, when a server did not start.
    bool make() {
        if (xa.name().empty() || xb.name().empty()) {
            std::fprintf(stderr, "Xvfb: %s%s\n", xa.error().c_str(), xb.error().c_str());
            return false;
        }
        host_a.time.reset();
        host_b.time.reset();
        // Built, not assigned from the literal: g++ 12 at -O2 warns falsely
        // (-Wstringop-overflow) on that assignment here.
        host_b.me.id = std::string("B");
        LayoutNode a{"self", 0, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}};
        LayoutNode b{"B", 1, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}};
        host_a.group_layout = host_b.group_layout = {a, b};
        host_a.members = {{"self", {Platform::Linux, "A"}}, {"B", {Platform::Linux, "B"}}};
        host_b.members = host_a.members;
        backend_a = kestrin::make_x11_backend(xa.name());
        backend_b = kestrin::make_x11_backend(xb.name());
        side_b = std::make_unique<InputSharing>(host_b, *backend_b, InputSharing::Options{Platform::Linux, {}});
        side_a = std::make_unique<InputSharing>(host_a, *backend_a, InputSharing::Options{Platform::Linux, {}});
        host_a.to = side_b.get();
        return true;
    }
    // Moves A's pointer over its right edge until input is at B.
    bool cross_into_b(Display* source) {
        const bool crossed = wait_for([&] {
            XTestFakeRelativeMotionEvent(source, 200, 0, CurrentTime);
            XFlush(source);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return side_a->router_copy().target == "B";
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return crossed;
    }
};

}  // namespace corvane::input::bench
