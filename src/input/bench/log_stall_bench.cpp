// What a log output that nobody reads for a while costs the input path:
// the process's standard error is a pipe of one page whose reader, in
// turns, reads nothing for 50 ms with the pipe full, then everything for
// 50 ms, as a slow terminal or journal does. On two private X servers a
// source moves A's pointer at a fixed rate while input is at B, A's capture
// routes each move, A's sender hands it to B's injection in process, and
// B's injection posts it (logging a line every 60 moves). Prints, with the
// log read at once and then stalled: the longest gap between two moves A's
// capture thread routed and between two hand-overs of A's sender, and how
// long B's injection thread held each move (hand-over to post: p50, p99,
// max, over 10 ms). Usage: input_log_stall_bench [events per second] [seconds]

#include "input/bench/two_sides.hpp"
#include "input/tests/stderr_pipe.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace corvane;
using Steady = std::chrono::steady_clock;
using Times = std::vector<Steady::time_point>;

namespace {

// Standard error onto a pipe whose reader, while `stalling`, in turns
// reads nothing for 50 ms with the pipe full and reads all for 50 ms.
class LogReader {
public:
    LogReader() : reader_([this] { read_loop(); }) {}
    ~LogReader() {
        done_.store(true);
        reader_.join();
    }
    void stall(bool on) { stalling_.store(on); }

private:
    void read_loop() {
        while (!done_.load()) {
            if (stalling_.load()) {
                pipe_.fill();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            pipe_.read_for(std::chrono::milliseconds(50));
        }
    }

    input::testing::StderrPipe pipe_;
    std::atomic<bool> stalling_{false}, done_{false};
    std::thread reader_;
};

double us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double longest_gap(const Times& t) {
    double out = 0;
    for (std::size_t i = 1; i < t.size(); ++i) out = std::max(out, us(t[i] - t[i - 1]));
    return out;
}

struct Held {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t over_10ms = 0, count = 0;
};

// Hand-over to post, move by move (none coalesce below 256 waiting).
Held held(const Times& handed, const Times& injected) {
    std::vector<double> v;
    for (std::size_t i = 0; i < std::min(handed.size(), injected.size()); ++i)
        v.push_back(us(injected[i] - handed[i]));
    Held h;
    if (v.empty()) return h;
    std::sort(v.begin(), v.end());
    h.count = v.size();
    h.p50 = v[v.size() / 2];
    h.p99 = v[static_cast<std::size_t>(0.99 * double(v.size() - 1))];
    h.max = v.back();
    h.over_10ms = static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x > 10'000; }));
    return h;
}

struct Run {
    Times routed, handed, injected;
};

Run measure(input::bench::TwoSides& two, Display* source, int rate, int seconds) {
    Run run;
    const int total = rate * seconds;
    for (auto* v : {&run.routed, &run.handed, &run.injected}) v->reserve(std::size_t(total) + 16);
    // Whatever was on its way before the run has landed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    two.host_a.routed.into.store(&run.routed);
    two.host_a.handed.into.store(&run.handed);
    two.host_b.injected.into.store(&run.injected);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Steady::now();
    for (int i = 0; i < total; ++i) {
        XTestFakeRelativeMotionEvent(source, (i / 200) % 2 ? -1 : 1, 0, CurrentTime);
        XFlush(source);
        std::this_thread::sleep_until(next += period);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto* s : {&two.host_a.routed, &two.host_a.handed, &two.host_b.injected}) s->into.store(nullptr);
    // The writers' last stores are seen once they are gone from the stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return run;
}

void print(const char* what, const Run& r) {
    const Held h = held(r.handed, r.injected);
    std::printf("%s:\n", what);
    std::printf("  A capture (corvane-input): %zu moves routed, longest gap %.0f us\n", r.routed.size(),
                longest_gap(r.routed));
    std::printf("  A sender (corvane-sender): %zu hand-overs, longest gap %.0f us\n", r.handed.size(),
                longest_gap(r.handed));
    std::printf("  B injection (corvane-inject): %zu posted, held p50 %.0f us, p99 %.0f us, max %.0f us, %zu over 10 ms\n",
                r.injected.size(), h.p50, h.p99, h.max, h.over_10ms);
}

}  // namespace

int main(int argc, char** argv) {
    const auto [rate, seconds] = input::bench::pace_of(argc, argv);
    input::bench::TwoSides two;
    if (!two.make()) return 1;
    // After the X servers start: they keep their own standard error.
    LogReader log_reader;
    // Said on standard output: the log reader takes standard error.
    if (!input::bench::started(*two.side_b, "B", stdout) || !input::bench::started(*two.side_a, "A", stdout)) return 1;
    kestrin::testing::Client source(two.xa.name());
    if (!two.cross_into_b(source.display)) {
        std::printf("input never crossed into B\n");
        return 1;
    }
    const Run read = measure(two, source.display, rate, seconds);
    log_reader.stall(true);
    const Run stalled = measure(two, source.display, rate, seconds);
    log_reader.stall(false);
    std::printf("%d pointer moves on A at %d/s per run; still at B: %s\n", rate * seconds, rate,
                two.side_a->router_copy().target == "B" ? "yes" : "no");
    print("log read at once", read);
    print("log reader stalled 50 ms of every 100", stalled);
    two.side_a->stop();
    two.side_b->stop();
    return 0;
}
