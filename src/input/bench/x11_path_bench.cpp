// The X halves of the input path, measured on two private X servers: a
// timestamped XTest source types on A while input is at B, A's capture
// routing and sender hand each key to B's injection in process (where the
// real-time channel will stand), and a sink on B reads the raw key events
// B's server delivers. Prints p50 and p99 of post-to-arrival and the events
// lost. Usage: input_x11_path_bench [events per second] [seconds]

#include "input/bench/two_sides.hpp"

#include "input/bench/key_timing.hpp"

#include <cstdio>
#include <cstdlib>

using namespace corvane;

int main(int argc, char** argv) {
    const auto [rate, seconds] = input::bench::pace_of(argc, argv);
    input::bench::TwoSides two;
    if (!two.make()) return 1;
    auto& side_a = *two.side_a;
    auto& side_b = *two.side_b;
    if (!input::bench::started(side_b, "B") || !input::bench::started(side_a, "A")) return 1;
    kestrin::testing::Client source(two.xa.name()), sink(two.xb.name());
    if (!two.cross_into_b(source.display)) {
        std::fprintf(stderr, "input never crossed into B\n");
        return 1;
    }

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
