// What a controlling member's input costs the thread that receives it while
// this computer's X server is slow to answer: another client holds the
// server (XGrabServer) for 20 ms of every 100, as a busy or stuck server
// does, while a receiver hands pointer moves to injection every millisecond,
// as the real-time receiver does. Prints p50, p99 and max of the hand-over
// and how many took over 1 ms, first with the server free, then held; and
// the moves that reached the server. Usage: input_injection_stall_bench [seconds]

#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "kestrin/x11.hpp"

#include "xvfb.hpp"

#include <X11/Xlib.h>
#undef Status  // Xlib's, not ours

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace corvane;
using Steady = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t over_1ms = 0, count = 0;
};

Figures figures(std::vector<double> us) {
    Figures f;
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    f.count = us.size();
    f.p50 = us[us.size() / 2];
    f.p99 = us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))];
    f.max = us.back();
    f.over_1ms = static_cast<std::size_t>(std::count_if(us.begin(), us.end(), [](double v) { return v > 1000; }));
    return f;
}

// Hands `seconds` of pointer moves to injection, one a millisecond; the
// time each hand-over took, in microseconds.
std::vector<double> receive(input::InputSharing& sharing, int seconds) {
    std::vector<double> us;
    const auto end = Steady::now() + std::chrono::seconds(seconds);
    auto next = Steady::now();
    for (int i = 0; Steady::now() < end; ++i) {
        std::this_thread::sleep_until(next += std::chrono::milliseconds(1));
        const auto t0 = Steady::now();
        sharing.queue_injected_input(protocol::PointerInput{0.25 + 0.5 * (i % 100) / 100.0, 0.5});
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    return us;
}

void print(const char* what, const Figures& f) {
    std::printf("%s: %zu hand-overs, p50 %.0f us, p99 %.0f us, max %.0f us, %zu over 1 ms\n", what, f.count, f.p50,
                f.p99, f.max, f.over_1ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    kestrin::testing::Xvfb server(1920, 1080);
    if (server.name().empty()) {
        std::fprintf(stderr, "Xvfb: %s\n", server.error().c_str());
        return 1;
    }
    input::testing::FakeHost host;
    host.time.reset();
    host.group_layout = {LayoutNode{"self", 0, 0, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}}};
    auto backend = kestrin::make_x11_backend(server.name());
    input::InputSharing sharing(host, *backend, {Platform::Linux, {}});
    if (const auto started = sharing.start(); !started) {
        std::fprintf(stderr, "input sharing did not start: %s\n", started.error().full().c_str());
        return 1;
    }

    const Figures free_server = figures(receive(sharing, 1));
    std::atomic<bool> holding{true};
    std::thread holder([&] {
        kestrin::testing::Client client(server.name());
        while (holding.load()) {
            XGrabServer(client.display);
            XSync(client.display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            XUngrabServer(client.display);
            XSync(client.display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
    });
    const Figures held_server = figures(receive(sharing, seconds));
    holding.store(false);
    holder.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sharing.stop();

    print("server free", free_server);
    print("server held 20 ms of every 100", held_server);
    std::printf("pointer moves injected: %llu of %zu\n", static_cast<unsigned long long>(host.injected.load()),
                free_server.count + held_server.count);
    return 0;
}
