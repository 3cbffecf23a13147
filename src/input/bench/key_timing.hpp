#pragma once
// Timing keys through X: posts key events on one server at a fixed rate and
// times each raw key event another server reports, matched in order. For
// the input benchmarks, run by hand.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::input::bench {

using Steady = std::chrono::steady_clock;

struct Figures {
    std::size_t seen = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Posts `count` key events on `source` at `rate` per second and times each
// raw key event that `sink`'s server reports, matched in order.
inline Figures measure(Display* source, Display* sink, int count, int rate) {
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
    // The reader sleeps in poll on the sink's socket, so that an event is
    // timed when it arrives rather than at the reader's next look. Where
    // source and sink share a connection the poster's flush may take events
    // in; the poll's limit bounds how late those are seen.
    std::thread reader([&] {
        pollfd fd{ConnectionNumber(sink), POLLIN, 0};
        for (;;) {
            {
                std::lock_guard lock(x);
                while (XPending(sink)) {
                    XEvent e;
                    XNextEvent(sink, &e);
                    if (e.xcookie.type == GenericEvent) arrived.push_back(Steady::now());
                }
            }
            if (done.load()) return;
            (void)poll(&fd, 1, 1);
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

}  // namespace corvane::input::bench
