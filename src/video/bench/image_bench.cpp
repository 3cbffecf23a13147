// Scaling a 4K screen to 1920 wide: this resampler on one thread and in
// bands over the frame helpers, beside stb's resize with the same filter;
// JPEG alone on the same pixels (the floor); and the whole encoding per
// quality. Wall time is the figure; CPU time counts every thread of the
// process.

#include "image/jpeg.hpp"
#include "video/bands.hpp"
#include "video/bench/screen.hpp"
#include "video/encode.hpp"
#include "video/resample.hpp"

#include <benchmark/benchmark.h>
#include <stb/stb_image_resize.h>

namespace corvane::video {
namespace {

using bench::synthetic_screen;

void BM_CatmullRom4KTo1920(benchmark::State& state) {
    const auto src = synthetic_screen(3840, 2160);
    CatmullRom r(3840, 2160, 1920, 1080);
    image::RgbaImage out;
    for (auto _ : state) {
        r.resize_into(src, out, state.range(0) != 0);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
BENCHMARK(BM_CatmullRom4KTo1920)->Arg(0)->Arg(1)->ArgName("portable")->Unit(benchmark::kMillisecond);

void BM_CatmullRom4KTo1920Bands(benchmark::State& state) {
    const auto src = synthetic_screen(3840, 2160);
    const CatmullRom r(3840, 2160, 1920, 1080);
    std::vector<std::uint8_t> out(1920 * 1080 * 4);
    const auto view = image::view_of(src);
    for (auto _ : state) {
        run_bands((1080 + image::kJpegStripRows - 1) / image::kJpegStripRows, [&](std::size_t k) {
            const auto top = static_cast<std::uint32_t>(k * image::kJpegStripRows);
            r.resize_rows(view, out.data(), 1920 * 4, top, std::min(1080u, top + image::kJpegStripRows));
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = static_cast<double>(band_helpers() + 1);
}
BENCHMARK(BM_CatmullRom4KTo1920Bands)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_StbCatmullRom4KTo1920(benchmark::State& state) {
    const auto src = synthetic_screen(3840, 2160);
    std::vector<std::uint8_t> out(1920 * 1080 * 4);
    for (auto _ : state) {
        stbir_resize_uint8_generic(src.pixels.data(), 3840, 2160, 0, out.data(), 1920, 1080, 0, 4,
                                   STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StbCatmullRom4KTo1920)->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone on a 1920x1080 picture in one piece, the floor of a
// "sharp" frame, at each quality's JPEG level.
void BM_JpegAlone1080p(benchmark::State& state) {
    const auto src = synthetic_screen(1920, 1080);
    image::JpegBuffer out;
    for (auto _ : state)
        benchmark::DoNotOptimize(image::encode_jpeg_into(image::view_of(src), static_cast<int>(state.range(0)), out));
}
BENCHMARK(BM_JpegAlone1080p)->Arg(62)->Arg(72)->Arg(80)->Unit(benchmark::kMillisecond);

// Scaling and JPEG of an already captured picture, per quality.
void BM_EncodeImage(benchmark::State& state) {
    const auto src = synthetic_screen(state.range(0) * 16 / 9, static_cast<std::uint32_t>(state.range(0)));
    const auto q = static_cast<VideoQuality>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(encode_image(src, q));
}
BENCHMARK(BM_EncodeImage)
    ->ArgsProduct({{2160, 1080}, {0, 1, 2}})
    ->ArgNames({"height", "quality"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace corvane::video

BENCHMARK_MAIN();
