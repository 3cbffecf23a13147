// Scaling a 4K screen to 1920 wide: this resampler beside stb's resize with
// the same filter, and JPEG alone on the same pixels.

#include "video/encode.hpp"
#include "video/jpeg.hpp"
#include "video/resample.hpp"

#include <benchmark/benchmark.h>
#include <stb/stb_image_resize.h>

#include <random>

namespace corvane::video {
namespace {

RgbaImage screen(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(7);
    RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>((i / 4 % w) / 15 * 9 + (rng() & 15));
    return img;
}

void BM_CatmullRom4KTo1920(benchmark::State& state) {
    const auto src = screen(3840, 2160);
    CatmullRom r(3840, 2160, 1920, 1080);
    RgbaImage out;
    for (auto _ : state) {
        r.resize_into(src, out);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
BENCHMARK(BM_CatmullRom4KTo1920)->Unit(benchmark::kMillisecond);

void BM_StbCatmullRom4KTo1920(benchmark::State& state) {
    const auto src = screen(3840, 2160);
    std::vector<std::uint8_t> out(1920 * 1080 * 4);
    for (auto _ : state) {
        stbir_resize_uint8_generic(src.pixels.data(), 3840, 2160, 0, out.data(), 1920, 1080, 0, 4,
                                   STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StbCatmullRom4KTo1920)->Unit(benchmark::kMillisecond);

// JPEG alone on a 1920x1080 picture, the floor of a "sharp" frame.
void BM_JpegAlone1080p(benchmark::State& state) {
    const auto src = screen(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(src, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_JpegAlone1080p)->Arg(62)->Arg(72)->Arg(80)->Unit(benchmark::kMillisecond);

// Scaling and JPEG of an already captured picture, per quality.
void BM_EncodeImage(benchmark::State& state) {
    const auto src = state.range(0) == 0 ? screen(3840, 2160) : screen(1920, 1080);
    const auto q = static_cast<VideoQuality>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(encode_image(src, q));
}
BENCHMARK(BM_EncodeImage)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"1080p", "quality"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::video

BENCHMARK_MAIN();
