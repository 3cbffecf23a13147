// Where a copied image's time goes before the member offers it, per step,
// for a 4 MB and a 30 MB PNG of pixels that hardly compress: decoding it
// (the check that it is whole), encoding the pixels anew, the content hash,
// and the message as it travels, encoded and decoded. Then the check a
// received image gets, a row at a time, of the same files and of small files
// claiming the largest pictures: what one member's images cost per byte of
// image data, on which its decoding budget rests.

#include "clipboard/sharing.hpp"
#include "image/png.hpp"
#include "image/tests/crafted_png.hpp"
#include "protocol/wire/message.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace corvane::clipboard {
namespace {

// Side of the square picture whose PNG is about this many MB.
std::uint32_t side_for(int mb) { return mb == 4 ? 1'160 : 3'160; }

const Bytes& png_of(int mb) {
    static std::map<int, Bytes> made;
    auto& png = made[mb];
    if (png.empty()) {
        const std::uint32_t side = side_for(mb);
        image::RgbaImage img{side, side, Bytes(std::size_t{side} * side * 4)};
        std::mt19937 random(side);
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = i % 4 == 3 ? 0xFF : static_cast<std::uint8_t>(random());
        png = image::encode_png(img).value();
    }
    return png;
}

protocol::ClipboardBundle bundle_of(int mb) {
    protocol::ClipboardBundle bundle;
    bundle.id = "00000000-0000-4000-8000-000000000000";
    bundle.origin_device_id = "bench";
    bundle.png = png_of(mb);
    return bundle;
}

void BM_DecodePng(benchmark::State& state) {
    const Bytes& png = png_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(image::decode_png(png));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_DecodePng)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

void BM_CheckPng(benchmark::State& state) {
    const Bytes& png = png_of(static_cast<int>(state.range(0)));
    std::uint64_t data = 0;
    for (auto _ : state) data += image::check_png(png).value().data_bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(data));
}
BENCHMARK(BM_CheckPng)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

// 8192x8192 of one colour: 1-bit grey (8 KB, 8 MiB of rows), RGBA (256 MiB of rows).
void BM_CheckFlatPng(benchmark::State& state) {
    const bool rgba = state.range(0) == 32;
    const Bytes png = image::testing::flat_png({.width = 8192,
                                                .height = 8192,
                                                .bit_depth = static_cast<std::uint8_t>(rgba ? 8 : 1),
                                                .colour_type = static_cast<std::uint8_t>(rgba ? 6 : 0)});
    std::uint64_t data = 0;
    for (auto _ : state) data += image::check_png(png).value().data_bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(data));
    state.counters["file_kB"] = static_cast<double>(png.size()) / 1000;
}
BENCHMARK(BM_CheckFlatPng)->Arg(1)->Arg(32)->ArgName("bits")->Unit(benchmark::kMillisecond);

void BM_EncodePngAnew(benchmark::State& state) {
    const auto pixels = image::decode_png(png_of(static_cast<int>(state.range(0)))).value();
    for (auto _ : state) benchmark::DoNotOptimize(image::encode_png(pixels));
}
BENCHMARK(BM_EncodePngAnew)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

void BM_ContentHash(benchmark::State& state) {
    const auto bundle = bundle_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(clipboard_hash(bundle));
}
BENCHMARK(BM_ContentHash)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

void BM_EncodeMessage(benchmark::State& state) {
    const protocol::WireMessage message(protocol::Clipboard{bundle_of(static_cast<int>(state.range(0)))});
    for (auto _ : state) benchmark::DoNotOptimize(protocol::encode_wire(message));
}
BENCHMARK(BM_EncodeMessage)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

void BM_DecodeMessage(benchmark::State& state) {
    const Bytes encoded =
        protocol::encode_wire(protocol::WireMessage(protocol::Clipboard{bundle_of(static_cast<int>(state.range(0)))}))
            .value();
    for (auto _ : state) benchmark::DoNotOptimize(protocol::decode_wire(encoded));
}
BENCHMARK(BM_DecodeMessage)->Arg(4)->Arg(30)->ArgName("MB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::clipboard

BENCHMARK_MAIN();
