// The screen view between two simulated computers: B shows the test picture
// with a square crossing it (every frame differs), A watches B, and for each
// quality the frames A shows in 10 s give the rate held, beside the frames
// B sent. Prints one line per quality and run, then each quality's latency
// over all runs.
//
// Latency: B's picture also shows a mark that counts up every 250 to 375 ms
// (media_pattern.hpp); B's pattern window prints the time of each new mark
// once its X server has drawn it (XSync), A's node the time each frame
// reached its shell and the mark read from it. A mark's latency runs from its
// drawing to A holding the first frame that shows it decoded: that frame's
// arrival plus the time A takes to decode it (A decodes only after the
// window, so that decoding takes no CPU from the view). Both simulated
// computers run on this machine and read one steady clock: CLOCK_MONOTONIC is
// not namespaced by network namespaces, and the hosts enter no time
// namespace. Marks drawn in the window that no frame shows within 2 s are
// lost, the same bound for every mark of the window. At least 250 ms between
// marks is two frame intervals at the slowest quality (125 ms), so each mark
// can be shown before the next one replaces it, while the square keeps every
// frame changing as before; the random part of each gap (up to 125 ms) makes
// marks fall at every phase of the capture's cadence, where a fixed pace in
// step with it would measure one phase only.
// Usage: lib_media_hosts_bench [seconds] [runs]

#include "lib/bench/timing.hpp"
#include "lib/tests/media_computers.hpp"
#include "lib/tests/media_pattern.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using codec::JsonValue;

namespace {

// How long after its drawing a mark may show; past that it is lost.
constexpr auto kMarkShows = std::chrono::seconds(2);

std::uint64_t count_of(const JsonValue& answer, const char* key) {
    const JsonValue* v = answer.get(key);
    return v && v->as_number() ? v->as_number()->u : 0;
}

struct Latency {
    std::vector<double> ms;  // of each mark shown
    std::size_t lost = 0;
    std::size_t unreadable = 0;  // frames without a readable mark

    void add(const Latency& other) {
        ms.insert(ms.end(), other.ms.begin(), other.ms.end());
        lost += other.lost;
        unreadable += other.unreadable;
    }
    void print() {
        const double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
        const double p50 = bench::percentile(ms, 0.5);
        const double p99 = bench::percentile(ms, 0.99);
        std::printf("latency of %zu marks p50 %.0f ms, p99 %.0f ms, max %.0f ms; %zu lost, %zu frames unreadable\n",
                    ms.size() + lost, p50, p99, max, lost, unreadable);
    }
};

// The marks B drew between `from` and `to` (steady ns) against the frames A
// showed since the window began.
Latency latency_of(const std::vector<std::string>& lines, double from, double to, const JsonValue& shown) {
    std::vector<std::pair<std::uint32_t, double>> drawn;
    for (const auto& line : lines) {
        unsigned mark = 0;
        long long at = 0;
        if (std::sscanf(line.c_str(), "mark %u %lld", &mark, &at) == 2 && at >= from && at <= to)
            drawn.emplace_back(mark % (1u << lib::testing::kMarkBits), static_cast<double>(at));
    }
    // The first frame showing each mark, in the order they arrived.
    Latency out;
    std::map<std::uint32_t, double> first;
    const JsonValue* marks = shown.get("marks");
    if (marks && marks->as_array())
        for (const auto& frame : *marks->as_array()) {
            if (!frame.get("mark")) {
                ++out.unreadable;
                continue;
            }
            first.emplace(static_cast<std::uint32_t>(count_of(frame, "mark")),
                          static_cast<double>(count_of(frame, "at") + count_of(frame, "decodeNs")));
        }
    for (const auto& [mark, at] : drawn) {
        auto it = first.find(mark);
        if (it == first.end() || it->second < at ||
            it->second - at > std::chrono::duration<double, std::nano>(kMarkShows).count())
            ++out.lost;
        else out.ms.push_back((it->second - at) / 1e6);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    lib::testing::MediaComputers c;
    if (auto started = c.start(); !started) {
        std::fprintf(stderr, "could not start: %s\n", started.error().full().c_str());
        return 1;
    }
    auto moving = c.hosts->spawn("b", {CORVANE_PATTERN_WINDOW, "--moving"});
    if (!moving ||
        !(*moving)->wait_for_line([](const std::string& l) { return l == "shown"; }, testhost::Seconds(10))) {
        std::fprintf(stderr, "the moving picture never showed on B\n");
        return 1;
    }
    auto& a = *c.nodes[0];
    auto& b = *c.nodes[1];
    auto quality = [&](const char* name) {
        for (auto* n : {&a, &b})
            n->call({{"cmd", "settings"},
                     {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}, {"videoQuality", name}})}});
    };
    auto shown = [&] { return a.call({{"cmd", "frames"}}); };
    auto sent_by_b = [&] {
        const JsonValue snapshot = b.snapshot();
        const JsonValue* runtime = snapshot.get("runtime");
        return runtime ? count_of(*runtime, "videoFramesSent") : 0;
    };
    quality("fastest");
    a.call({{"cmd", "propose_video"}, {"target", b.id()}});
    for (int i = 0; i < 100 && count_of(shown(), "count") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (count_of(shown(), "count") == 0) {
        std::fprintf(stderr, "no frame of B reached A\n");
        return 1;
    }
    const char* const qualities[] = {"fastest", "balanced", "sharp"};
    std::map<std::string, Latency> overall;
    for (int run = 1; run <= runs; ++run)
        for (const char* name : qualities) {
            quality(name);
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the new quality's frames arrive
            const auto before = shown();
            const auto sent_before = sent_by_b();
            const auto start = std::chrono::steady_clock::now();
            const double start_ns = bench::steady_ns();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const auto after = shown();
            const double end_ns = bench::steady_ns();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto sent = sent_by_b() - sent_before;
            const auto got = count_of(after, "count") - count_of(before, "count");
            std::this_thread::sleep_for(kMarkShows);  // the window's last marks arrive
            const auto marked = a.call({{"cmd", "frames"}, {"since", JsonValue::from_uint(count_of(before, "count"))}});
            Latency latency = latency_of((*moving)->lines(), start_ns, end_ns, marked);
            std::printf("run %d, %s (%llux%llu): %.1f frames/s shown on A, %.1f sent by B; ", run, name,
                        static_cast<unsigned long long>(count_of(after, "width")),
                        static_cast<unsigned long long>(count_of(after, "height")), got / elapsed, sent / elapsed);
            overall[name].add(latency);
            latency.print();
            std::fflush(stdout);
        }
    for (const char* name : qualities) {
        std::printf("%s, all runs: ", name);
        overall[name].print();
    }
    return 0;
}
