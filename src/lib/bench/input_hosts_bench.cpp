// The whole input path between two simulated computers: keys posted with
// XTest on A's X server while input is at B, through A's capture, A's core
// and the real-time channel, to B's core and B's injection, timed at the raw
// key events B's X server reports. Prints p50 and p99 of each run and the
// events lost, beside the hosts' network round trip (ping).
// Usage: lib_input_hosts_bench [events per second] [seconds] [runs]

#include "lib/tests/two_computers.hpp"

#include "input/bench/key_timing.hpp"

#include <cstdio>
#include <cstdlib>

using namespace corvane;

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    lib::testing::TwoComputers c;
    if (auto started = c.start(); !started) {
        std::fprintf(stderr, "could not start: %s\n", started.error().full().c_str());
        return 1;
    }
    if (!c.cross_into_b()) {
        std::fprintf(stderr, "input never crossed into B\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto ping = c.hosts->run("a", {"ping", "-q", "-c", "100", "-i", "0.01", c.hosts->address("b")});
    if (ping) {
        auto at = ping->text.find("rtt ");
        std::printf("network round trip A to B (ping): %s\n",
                    at == std::string::npos ? "unreadable" : ping->text.substr(at).c_str());
    }
    const int total = rate * seconds;
    std::printf("per run: %d key events posted on A (%d/s for %d s)\n", total, rate, seconds);
    for (int run = 1; run <= runs; ++run) {
        auto figures = input::bench::measure(c.driver->get(), c.reader->get(), total, rate);
        std::printf("run %d: p50 %.0f us, p99 %.0f us, max %.0f us, seen %zu, lost %lld\n", run, figures.p50,
                    figures.p99, figures.max, figures.seen,
                    static_cast<long long>(total) - static_cast<long long>(figures.seen));
    }
    return 0;
}
