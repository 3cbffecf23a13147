// The X halves of the input path, measured on two private X servers: a
// timestamped XTest source types on A while input is at B, A's capture
// routing and sender hand each key to B's injection in process (where the
// real-time channel will stand), and a sink on B reads the raw key events
// B's server delivers. Prints p50 and p99 of post-to-arrival and the events
// lost. Usage: input_x11_path_bench [events per second] [seconds]

#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "kestrin/x11.hpp"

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

struct Figures {
    std::size_t seen = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Posts `count` key events on `source` at `rate` per second and times each
// raw key event that `sink`'s server reports, matched in order.
Figures measure(Display* source, Display* sink, int count, int rate) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    int major = 2, minor = 2;
    XIQueryVersion(sink, &major, &minor);
    XISelectEvents(sink, DefaultRootWindow(sink), &mask, 1);
    XSync(sink, False);
    std::vector<Steady::time_point> posted(static_cast<std::size_t>(count)), arrived;
    arrived.reserve(posted.size());
    std::atomic<bool> done{false};
    std::mutex x;  // source and sink may be one connection
    std::thread reader([&] {
        for (;;) {
            std::unique_lock lock(x);
            if (!XPending(sink)) {
                if (done.load()) return;
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            XEvent e;
            XNextEvent(sink, &e);
            if (e.xcookie.type == GenericEvent) arrived.push_back(Steady::now());
        }
    });
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + i * period);
        std::lock_guard lock(x);
        posted[static_cast<std::size_t>(i)] = Steady::now();
        XTestFakeKeyEvent(source, 38, i % 2 == 0 ? True : False, CurrentTime);
        XFlush(source);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done.store(true);
    reader.join();
    XISetMask(bits, XI_RawKeyPress);
    std::fill(std::begin(bits), std::end(bits), 0);
    XISelectEvents(sink, DefaultRootWindow(sink), &mask, 1);
    XSync(sink, False);
    std::vector<double> us;
    for (std::size_t i = 0; i < std::min(arrived.size(), posted.size()); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - posted[i]).count());
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<std::size_t>(p * (us.size() - 1))]; };
    return {arrived.size(), pct(0.5), pct(0.99), us.empty() ? 0.0 : us.back()};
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
    auto alone = measure(sink.display, sink.display, total / 10, rate);
    auto path = measure(source.display, sink.display, total, rate);
    side_a.stop();
    side_b.stop();
    std::printf("events posted on A: %d (%d/s for %d s)\n", total, rate, seconds);
    std::printf("events seen on B:   %zu, lost: %lld\n", path.seen,
                static_cast<long long>(total) - static_cast<long long>(path.seen));
    std::printf("post on A to arrival on B: p50 %.0f us, p99 %.0f us, max %.0f us\n", path.p50, path.p99, path.max);
    std::printf("one X server alone, post to arrival: p50 %.0f us, p99 %.0f us\n", alone.p50, alone.p99);
    return 0;
}
