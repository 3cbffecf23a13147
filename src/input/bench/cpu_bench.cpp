// The processor time input sharing spends per pointer event on both sides,
// on two private X servers: a source moves A's pointer at a fixed rate
// while input is at B, A's capture thread reads, routes and hands each move
// to B's injection in process (where the real-time channel will stand), B's
// injection thread posts it and B's capture thread sees its own post. Each
// thread's time on the processor comes from the kernel's schedstat.
// Prints microseconds per event for each of those threads, and the share
// of one core at that rate. Usage: input_cpu_bench [events per second] [seconds]

#include "input/bench/two_sides.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

using namespace corvane;
using Steady = std::chrono::steady_clock;

namespace {

std::set<int> threads() {
    std::set<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

std::string name_of(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Nanoseconds on the processor.
std::uint64_t cpu_ns(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    f >> ns;
    return ns;
}

// The threads that `start` started, by name.
std::map<std::string, int> started_by(const std::function<void()>& start) {
    const auto before = threads();
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<std::string, int> out;
    for (int tid : threads())
        if (!before.contains(tid)) out[name_of(tid)] = tid;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto [rate, seconds] = input::bench::pace_of(argc, argv);
    input::bench::TwoSides two;
    if (!two.make()) return 1;
    auto& side_a = *two.side_a;
    auto& side_b = *two.side_b;
    bool running = true;
    const auto on_b = started_by([&] { running = input::bench::started(side_b, "B") && running; });
    const auto on_a = started_by([&] { running = input::bench::started(side_a, "A") && running; });
    if (!running) return 1;
    kestrin::testing::Client source(two.xa.name());
    if (!two.cross_into_b(source.display)) {
        std::fprintf(stderr, "input never crossed into B\n");
        return 1;
    }

    struct Watched {
        const char* what;
        int tid;
        std::uint64_t start = 0;
    };
    std::vector<Watched> watched = {{"A capture and routing (corvane-input)", on_a.at("corvane-input")},
                                    {"A sender (corvane-sender)", on_a.at("corvane-sender")},
                                    {"B injection (corvane-inject)", on_b.at("corvane-inject")},
                                    {"B capture of its own posts (corvane-input)", on_b.at("corvane-input")}};
    for (auto& w : watched) w.start = cpu_ns(w.tid);
    const int total = rate * seconds;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Steady::now();
    for (int i = 0; i < total; ++i) {
        // Back and forth, so that B's pointer stays inside B.
        XTestFakeRelativeMotionEvent(source.display, (i / 200) % 2 ? -1 : 1, 0, CurrentTime);
        XFlush(source.display);
        next += period;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%d pointer moves on A at %d/s; still at B: %s\n", total, rate,
                side_a.router_copy().target == "B" ? "yes" : "no");
    for (const auto& w : watched) {
        const double us = double(cpu_ns(w.tid) - w.start) / 1000.0 / total;
        std::printf("%-45s %7.1f us per event, %5.1f %% of a core\n", w.what, us, us * rate / 1e4);
    }
    side_a.stop();
    side_b.stop();
    return 0;
}
