// Encoding and decoding costs of the messages sent most often (pointer
// updates) and the largest ones (video frames), and of the replay guard.

#include "protocol/wire/message.hpp"
#include "protocol/wire/realtime.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

using namespace corvane;
using namespace corvane::protocol;

namespace {

WireMessage pointer_update() { return Realtime{{SessionId{7}, 123456, InputEvent{PointerInput{0.25, 0.75}}}}; }

WireMessage video_frame(std::size_t jpeg_bytes) {
    Bytes jpeg(jpeg_bytes);
    for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 131);
    return VideoFrame{"0b7e3d0c-5a52-4d5b-9a57-7e0f2f3b9c11",
                      "66687aadf862bd776c8fc18b",
                      1,
                      1'700'000'000'000,
                      1440,
                      900,
                      std::move(jpeg)};
}

void BM_EncodePointer(benchmark::State& state) {
    WireMessage m = pointer_update();
    for (auto _ : state) benchmark::DoNotOptimize(encode_wire(m));
}
BENCHMARK(BM_EncodePointer);

void BM_DecodePointer(benchmark::State& state) {
    Bytes bytes = encode_wire(pointer_update()).value();
    for (auto _ : state) benchmark::DoNotOptimize(decode_wire(bytes));
}
BENCHMARK(BM_DecodePointer);

void BM_EncodeVideoFrame(benchmark::State& state) {
    WireMessage m = video_frame(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode_wire(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeVideoFrame)->Arg(256 << 10)->Arg(2 << 20);

void BM_DecodeVideoFrame(benchmark::State& state) {
    Bytes bytes = encode_wire(video_frame(static_cast<std::size_t>(state.range(0)))).value();
    for (auto _ : state) benchmark::DoNotOptimize(decode_wire(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeVideoFrame)->Arg(256 << 10)->Arg(2 << 20);

void BM_ReplayGuard(benchmark::State& state) {
    RealtimeSequences guard;
    for (std::uint8_t s = 0; s < 8; ++s) guard.accept("66687aadf862bd776c8fc18b", SessionId{s}, 1);
    std::uint64_t sequence = 1;
    for (auto _ : state) benchmark::DoNotOptimize(guard.accept("66687aadf862bd776c8fc18b", SessionId{0}, ++sequence));
}
BENCHMARK(BM_ReplayGuard);

}  // namespace

BENCHMARK_MAIN();
