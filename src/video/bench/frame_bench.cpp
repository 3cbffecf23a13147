// The whole one-shot frame on a real Xvfb screen: MIT-SHM capture, resize
// and JPEG, per quality, for a 4K and a 1080p screen; and the capture alone.
// The floor (JPEG alone on the same pixels) is in video_image_bench.

#include "clipboard/tests/xvfb.hpp"
#include "video/capture.hpp"

#include <benchmark/benchmark.h>

namespace corvane::video {
namespace {

std::shared_ptr<X11Screen> screen_of(bool four_k) {
    static corvane::testing::Xvfb big(3840, 2160), small(1920, 1080);
    auto& server = four_k ? big : small;
    if (!server.running()) return nullptr;
    auto s = X11Screen::open(server.display());
    return s ? *s : nullptr;
}

void BM_WholeFrame(benchmark::State& state) {
    auto screen = screen_of(state.range(0) == 0);
    if (!screen) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto q = static_cast<VideoQuality>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(capture_and_encode(*screen, q));
}
BENCHMARK(BM_WholeFrame)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"1080p", "quality"})
    ->Unit(benchmark::kMillisecond);

void BM_CaptureOnly(benchmark::State& state) {
    auto screen = screen_of(state.range(0) == 0);
    if (!screen) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto monitor = selected_capture_monitor(*screen).value();
    for (auto _ : state) benchmark::DoNotOptimize(screen->capture(monitor));
}
BENCHMARK(BM_CaptureOnly)->Arg(0)->Arg(1)->ArgName("1080p")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::video

BENCHMARK_MAIN();
