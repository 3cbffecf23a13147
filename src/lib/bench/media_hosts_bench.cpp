// The screen view between two simulated computers: B shows the test picture
// with a square crossing it (every frame differs), A watches B, and for each
// quality the frames A shows in 10 s give the rate held, beside the frames
// B sent. Prints one line per quality and run.
// Usage: lib_media_hosts_bench [seconds] [runs]

#include "lib/tests/media_computers.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace corvane;
using codec::JsonValue;

namespace {

std::uint64_t count_of(const JsonValue& answer, const char* key) {
    const JsonValue* v = answer.get(key);
    return v && v->as_number() ? v->as_number()->u : 0;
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
    for (int run = 1; run <= runs; ++run)
        for (const char* name : {"fastest", "balanced", "sharp"}) {
            quality(name);
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the new quality's frames arrive
            const auto before = shown();
            const auto sent_before = sent_by_b();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const auto after = shown();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto sent = sent_by_b() - sent_before;
            const auto got = count_of(after, "count") - count_of(before, "count");
            std::printf("run %d, %s (%llux%llu): %.1f frames/s shown on A, %.1f sent by B\n", run, name,
                        static_cast<unsigned long long>(count_of(after, "width")),
                        static_cast<unsigned long long>(count_of(after, "height")), got / elapsed, sent / elapsed);
        }
    return 0;
}
