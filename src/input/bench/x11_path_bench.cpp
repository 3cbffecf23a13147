// The X halves of the input path, measured on two private X servers: a
// timestamped XTest source types on A while input is at B, A's capture
// routing and sender hand each key to B's injection in process (where the
// real-time channel will stand), and a sink on B reads the raw key events
// B's server delivers. Prints p50 and p99 of post-to-arrival and the events
// lost. Usage: input_x11_path_bench [events per second] [seconds]

#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "kestrin/x11.hpp"

#include "input/bench/key_timing.hpp"
#include "xvfb.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace corvane;
using Steady = std::chrono::steady_clock;

namespace {

// Hands what A sends straight to B's injection.
class ForwardingHost : public input::testing::FakeHost {
public:
    input::InputSharing* to = nullptr;
    Status send_realtime(std::string_view, const protocol::DatagramEvent& event) override {
        if (const auto* in = std::get_if<protocol::InputEvent>(&event)) to->queue_injected_input(in->value);
        return {};
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    for (auto until = Steady::now() + limit; Steady::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        if (done()) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    kestrin::testing::Xvfb xa(1920, 1080), xb(1920, 1080);
    if (xa.name().empty() || xb.name().empty()) {
        std::fprintf(stderr, "Xvfb: %s%s\n", xa.error().c_str(), xb.error().c_str());
        return 1;
    }
    ForwardingHost host_a;
    input::testing::FakeHost host_b;
    host_a.time.reset();
    host_b.time.reset();
    host_b.me.id = "B";
    LayoutNode a{"self", 0, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}};
    LayoutNode b{"B", 1, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}};
    host_a.group_layout = {a, b};
    host_a.members = {{"self", {Platform::Linux, "A"}}, {"B", {Platform::Linux, "B"}}};
    host_b.group_layout = {a, b};
    host_b.members = host_a.members;

    auto backend_a = kestrin::make_x11_backend(xa.name());
    auto backend_b = kestrin::make_x11_backend(xb.name());
    input::InputSharing side_b(host_b, *backend_b, {Platform::Linux, {}});
    input::InputSharing side_a(host_a, *backend_a, {Platform::Linux, {}});
    host_a.to = &side_b;
    side_b.start();
    side_a.start();

    kestrin::testing::Client source(xa.name()), sink(xb.name());
    // Cross into B.
    if (!wait_for([&] {
            XTestFakeRelativeMotionEvent(source.display, 200, 0, CurrentTime);
            XFlush(source.display);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return side_a.router_copy().target == "B";
        })) {
        std::fprintf(stderr, "input never crossed into B\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const int total = rate * seconds;
    // X alone: a key posted on B's server read back there.
    auto alone = input::bench::measure(sink.display, sink.display, total / 10, rate);
    auto path = input::bench::measure(source.display, sink.display, total, rate);
    side_a.stop();
    side_b.stop();
    std::printf("events posted on A: %d (%d/s for %d s)\n", total, rate, seconds);
    std::printf("events seen on B:   %zu, lost: %lld\n", path.seen,
                static_cast<long long>(total) - static_cast<long long>(path.seen));
    std::printf("post on A to arrival on B: p50 %.0f us, p99 %.0f us, max %.0f us\n", path.p50, path.p99, path.max);
    std::printf("one X server alone, post to arrival: p50 %.0f us, p99 %.0f us\n", alone.p50, alone.p99);
    return 0;
}
