// What a flood costs a member, and what it leaves of another member's
// traffic to it: the hostile host replays A's recorded first handshake
// message at B from 64 addresses as fast as B takes them, while A sends B
// keys and copies. For each window, without the flood and with it: B's
// processor time (its process, user and system, over the window's wall
// time), the travel of A's keys from A's send to B's injection (p50, p99;
// both nodes read the one steady clock of this machine), the copies of 22
// that B applied, and the flood's copies and the handshakes B answered for
// them. The nodes run on the system clock, so B's budget of handshakes for
// strangers runs as it would. Prints one line per window.
// Usage: lib_flood_bench [keys per window] [runs]

#include "lib/bench/timing.hpp"
#include "lib/tests/flood_computers.hpp"

#include "protocol/wire/realtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using codec::JsonValue;
using lib::testing::FloodComputers;

namespace {

constexpr int kCopies = 22;

struct Window {
    double cpu = 0;  // of one core
    std::vector<double> key_us;
    std::size_t keys_lost = 0;
    int copies = 0;
    std::uint64_t tries = 0, answered = 0;
};

JsonValue key_event(bool down) {
    const protocol::DatagramEvent event(
        protocol::InputEvent{protocol::KeyInput{protocol::Key(protocol::KeyName::KeyA), down}});
    return codec::to_json_value(event);
}

// One window of `keys` keys, 2 ms apart, then the copies.
Window measure(FloodComputers& c, int keys, bool flooded) {
    auto& a = *c.a;
    auto& b = *c.b;
    Window w;
    c.meet_again();
    const auto flood_before = c.status("flood");
    const auto cpu_before = FloodComputers::number(b.call("resources"), "cpuMs");
    const double wall_before = bench::steady_ns();
    const std::size_t injected_before = b.call({{"cmd", "injected"}, {"since", JsonValue::from_uint(0)}})
                                            .get("at")
                                            ->as_array()
                                            ->size();
    std::vector<double> sent;
    for (int i = 0; i < keys; ++i) {
        auto answer = a.call({{"cmd", "realtime"}, {"member", b.id()}, {"event", key_event(i % 2 == 0)}}, true);
        if (answer.get("ok")) sent.push_back(static_cast<double>(FloodComputers::number(answer, "sentNs")));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last keys may still be on their way.
    std::vector<double> arrived;
    for (int look = 0; look < 50 && arrived.size() < sent.size(); ++look) {
        arrived.clear();
        const JsonValue injected = b.call({{"cmd", "injected"}, {"since", JsonValue::from_uint(injected_before)}});
        for (const auto& at : *injected.get("at")->as_array()) arrived.push_back(static_cast<double>(at.as_number()->u));
        if (arrived.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::size_t i = 0; i < sent.size() && i < arrived.size(); ++i) w.key_us.push_back((arrived[i] - sent[i]) / 1000);
    w.keys_lost = static_cast<std::size_t>(keys) - std::min(arrived.size(), static_cast<std::size_t>(keys));
    c.meet_again();
    const std::size_t applied_before = b.calls("clipboard::apply_remote", 0).size();
    for (int i = 0; i < kCopies; ++i) {
        a.call({{"cmd", "copy"}, {"text", fmt::format("{} copy {}", flooded ? "flooded" : "quiet", i)}});
        if (b.calls("clipboard::apply_remote", applied_before + i + 1).size() == applied_before + i + 1) ++w.copies;
    }
    const double seconds = (bench::steady_ns() - wall_before) / 1e9;
    w.cpu = static_cast<double>(FloodComputers::number(b.call("resources"), "cpuMs") - cpu_before) / 1000 / seconds;
    const auto flood_after = c.status("flood");
    w.tries = FloodComputers::number(flood_after, "tries") - FloodComputers::number(flood_before, "tries");
    w.answered = FloodComputers::number(flood_after, "answered") - FloodComputers::number(flood_before, "answered");
    std::printf("%s: B's CPU %.1f %% of a core; keys p50 %.0f us, p99 %.0f us, %zu of %d lost; copies %d of %d; "
                "flood %.0f connections/s, %.0f answered/s\n",
                flooded ? "flood from 64 addresses" : "no attack", 100 * w.cpu, bench::percentile(w.key_us, 0.5),
                bench::percentile(w.key_us, 0.99), w.keys_lost, keys, w.copies, kCopies,
                static_cast<double>(w.tries) / seconds, static_cast<double>(w.answered) / seconds);
    std::fflush(stdout);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const int keys = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    FloodComputers c;
    if (auto started = c.start({.system_clock = true}); !started) {
        std::fprintf(stderr, "could not start: %s\n", started.error().full().c_str());
        return 1;
    }
    // Every path once before the figures.
    measure(c, 100, false);
    for (int run = 0; run < runs; ++run) measure(c, keys, false);
    if (auto flooding = c.attack_b("flood", 3600); !flooding) {
        std::fprintf(stderr, "no flood: %s\n", flooding.error().full().c_str());
        return 1;
    }
    for (int look = 0; look < 100 && FloodComputers::number(c.status("flood"), "tries") < 2000; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int run = 0; run < runs; ++run) measure(c, keys, true);
    return 0;
}
