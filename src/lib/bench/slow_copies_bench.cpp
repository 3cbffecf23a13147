// Copies faster than a slow link carries them: A sends at 8 Mbit/s (tc tbf
// on its side of the link), six 20 MiB texts are copied on A 4 s apart, and
// the benchmark reads A's resident memory every half second: at rest (after
// a first small copy), at its peak, 20 s after the last copy and 5 s after B
// pasted the newest; when B pasted it, and how many copies B was handed
// (each one whole). One line per run. Root (simulated computers). A meets B
// every half second, as the program's heartbeat keeps a member fresh on the
// LAN (the nodes run none).
// Usage: lib_slow_copies_bench [runs] [copies] [MiB]

#include "lib/tests/media_computers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace corvane;
using codec::JsonValue;
using Steady = std::chrono::steady_clock;

namespace {

double resident_mb(network::testing::NodeProcess& node) {
    const JsonValue answer = node.call({{"cmd", "resources"}});
    const JsonValue* v = answer.get("rssKb");
    return v && v->as_number() ? static_cast<double>(v->as_number()->u) / 1024 : 0;
}

std::string shell_out(testhost::Hosts& hosts, const std::string& host, const std::string& command) {
    auto out = hosts.run(host, {"sh", "-c", command}, testhost::Seconds(20));
    return out ? out->text : std::string();
}

int one_run(int run, int copies, std::size_t bytes) {
    lib::testing::MediaComputers c;
    if (auto started = c.start(); !started) {
        std::fprintf(stderr, "could not start: %s\n", started.error().full().c_str());
        return 1;
    }
    auto& hosts = *c.hosts;
    auto& a = *c.nodes[0];
    auto& b = *c.nodes[1];
    const auto file = c.dirs[0] / "copied";
    auto copy = [&](const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        shell_out(hosts, "a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
    };
    auto heartbeat = [&] {
        auto contact = b.contact();
        contact.emplace("cmd", "meet");
        a.call(std::move(contact));
    };
    auto pasted_on_b = [&] {
        return shell_out(hosts, "b", "timeout 8 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null");
    };
    // A first small copy across, so that what any first use brings in is there at rest.
    copy("warm");
    for (int i = 0; i < 100 && pasted_on_b() != "warm"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shell_out(hosts, "a", "tc qdisc add dev eth0 root tbf rate 8mbit burst 32kbit latency 400ms");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rest = resident_mb(a);
    const std::size_t handed_before = b.calls("clipboard::apply_remote", 0).size();

    double peak = rest;
    std::string newest;
    const auto began = Steady::now();
    Steady::time_point last_copy;
    for (int n = 0; n < copies; ++n) {
        newest = std::string(bytes, static_cast<char>('a' + n));
        copy(newest);
        last_copy = Steady::now();
        const auto next = last_copy + std::chrono::seconds(4);
        while (n + 1 < copies && Steady::now() < next) {
            peak = std::max(peak, resident_mb(a));
            heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    // Until 20 s after the last copy, watching for the newest on B.
    double arrived_s = -1;
    const auto settle = last_copy + std::chrono::seconds(20);
    while (Steady::now() < settle) {
        peak = std::max(peak, resident_mb(a));
        heartbeat();
        if (arrived_s < 0 && b.calls("clipboard::apply_remote", 0).size() > handed_before && pasted_on_b() == newest)
            arrived_s = std::chrono::duration<double>(Steady::now() - last_copy).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double after = resident_mb(a);
    for (int i = 0; arrived_s < 0 && i < 60; ++i) {
        if (pasted_on_b() == newest) arrived_s = std::chrono::duration<double>(Steady::now() - last_copy).count();
        else std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // And once what A still sent has crossed.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double crossed = resident_mb(a);
    const std::size_t handed = b.calls("clipboard::apply_remote", 0).size() - handed_before;
    std::printf(
        "run %d: A %.0f MB at rest, at most %.0f (+%.0f), 20 s after the last copy %.0f (+%.0f), 5 s after B pasted "
        "%.0f (+%.0f); B handed %zu of %d copies, the newest pasted %.1f s after it was copied (%.0f s in all)\n",
        run, rest, peak, peak - rest, after, after - rest, crossed, crossed - rest, handed, copies, arrived_s,
        std::chrono::duration<double>(Steady::now() - began).count());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = testhost::unavailable()) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 1;
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    const int copies = argc > 2 ? std::atoi(argv[2]) : 6;
    const std::size_t mib = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 20;
    for (int run = 1; run <= runs; ++run)
        if (int failed = one_run(run, copies, mib << 20)) return failed;
    return 0;
}
