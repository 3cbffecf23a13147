// The whole one-shot frame on a real Xvfb screen holding the benchmarks'
// picture: MIT-SHM capture, resize and JPEG, per quality, for a 4K and a
// 1080p screen; beside the capture alone (into shared memory, and copied
// out as RGBA) and libjpeg-turbo alone on the same pixels, scaled, in one
// piece (the floor). Wall time is the figure; CPU time counts every thread
// of this process, not the X server's.

#include "clipboard/tests/xvfb.hpp"
#include "image/jpeg.hpp"
#include "video/bench/screen.hpp"
#include "video/capture.hpp"
#include "video/resample.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

namespace corvane::video {
namespace {

// Puts the picture on the root window as BGRX rows.
void draw(const std::string& display, const image::RgbaImage& picture) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    constexpr std::uint32_t kRows = 8;  // a request under 256 kB
    std::vector<std::uint8_t> rows(std::size_t{picture.width} * 4 * kRows);
    for (std::uint32_t y = 0; y < picture.height; y += kRows) {
        const std::uint32_t n = std::min(kRows, picture.height - y);
        const std::uint8_t* p = picture.pixels.data() + std::size_t{y} * picture.width * 4;
        for (std::size_t i = 0; i < std::size_t{picture.width} * n; ++i) {
            rows[4 * i] = p[4 * i + 2];
            rows[4 * i + 1] = p[4 * i + 1];
            rows[4 * i + 2] = p[4 * i];
            rows[4 * i + 3] = 0;
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, static_cast<std::uint16_t>(picture.width),
                      static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0, 24,
                      static_cast<std::uint32_t>(std::size_t{picture.width} * 4 * n), rows.data());
    }
    xcb_free_gc(c, gc);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // wait until drawn
    xcb_disconnect(c);
}

// One connection per server for every benchmark, as the program keeps one:
// a new shared-memory segment costs both sides its first-touch page faults.
std::shared_ptr<X11Screen> screen_of(std::int64_t height) {
    struct Server {
        explicit Server(std::uint32_t h) : xvfb(h * 16 / 9, h) {
            if (!xvfb.running()) return;
            draw(xvfb.display(), bench::synthetic_screen(h * 16 / 9, h));
            auto s = X11Screen::open(xvfb.display());
            if (!s) return;
            screen = *s;
            // The first capture pays for the segment's pages.
            (void)capture_and_encode(*screen, VideoQuality::Sharp);
        }
        corvane::testing::Xvfb xvfb;
        std::shared_ptr<X11Screen> screen;
    };
    static Server big(2160), small(1080);
    return (height == 2160 ? big : small).screen;
}

void BM_WholeFrame(benchmark::State& state) {
    auto screen = screen_of(state.range(0));
    if (!screen) return state.SkipWithError("no Xvfb");
    const auto q = static_cast<VideoQuality>(state.range(1));
    for (auto _ : state) {
        auto frame = capture_and_encode(*screen, q);
        if (!frame) return state.SkipWithError(frame.error().full().c_str());
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_WholeFrame)
    ->ArgsProduct({{2160, 1080}, {0, 1, 2}})
    ->ArgNames({"height", "quality"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The server's copy into shared memory alone: the pixels are lent and not read.
void BM_CaptureShared(benchmark::State& state) {
    auto screen = screen_of(state.range(0));
    if (!screen) return state.SkipWithError("no Xvfb");
    auto monitor = selected_capture_monitor(*screen).value();
    for (auto _ : state) {
        bool whole = false;
        auto done = screen->capture_with(
            monitor, [&](const image::PixelView& p, const RowsReady& ready) { whole = !ready || ready(p.height); });
        if (!done || !whole) return state.SkipWithError("capture failed");
    }
}
BENCHMARK(BM_CaptureShared)->Arg(2160)->Arg(1080)->ArgName("height")->Unit(benchmark::kMillisecond)->UseRealTime();

// Copied out as tightly packed RGBA, as the real-time recorder delivers it.
void BM_CaptureRgba(benchmark::State& state) {
    auto screen = screen_of(state.range(0));
    if (!screen) return state.SkipWithError("no Xvfb");
    auto monitor = selected_capture_monitor(*screen).value();
    for (auto _ : state) benchmark::DoNotOptimize(screen->capture(monitor));
}
BENCHMARK(BM_CaptureRgba)->Arg(2160)->Arg(1080)->ArgName("height")->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo alone, in one piece on one thread, on the captured screen
// scaled to the quality's size.
void BM_JpegFloor(benchmark::State& state) {
    auto screen = screen_of(state.range(0));
    if (!screen) return state.SkipWithError("no Xvfb");
    const auto q = static_cast<VideoQuality>(state.range(1));
    auto image = screen->capture(selected_capture_monitor(*screen).value()).value();
    const auto [w, h] = frame_size(image.width, image.height, q);
    if (w != image.width) image = CatmullRom(image.width, image.height, w, h).resize(image);
    image::JpegBuffer out;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            image::encode_jpeg_into(image::view_of(image), video_quality_profile(q).jpeg_quality, out));
}
BENCHMARK(BM_JpegFloor)
    ->ArgsProduct({{2160, 1080}, {0, 1, 2}})
    ->ArgNames({"height", "quality"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::video

BENCHMARK_MAIN();
