// Encoding and decoding a group package of 64 members.
#include "model/records.hpp"

#include <benchmark/benchmark.h>

using namespace corvane;

namespace {

GroupPackage package_of(int members) {
    GroupPackage p;
    p.group.id = "8d3f0c5e-2b1a-4c6d-9e7f-0a1b2c3d4e5f";
    p.group.name = "Quiet Orbit";
    p.group.revision = 1234;
    for (int i = 0; i < members; ++i) {
        std::string id = fmt::format("{:024x}", 0xabcdef000000ull + static_cast<unsigned>(i));
        p.group.members.push_back({id, fmt::format("Computer {}", i), Platform::Linux,
                                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true, false, 1500});
        p.group.layout.push_back(
            {id, static_cast<double>(i % 5), static_cast<double>(i / 5 % 5), 1, 1, {default_display()}});
    }
    p.group.internet = GroupInternetPolicy{true, true, 1767225600000, p.group.members[0].id};
    p.secret = Bytes(32, 0xa5);
    return p;
}

void BM_EncodeGroupPackage64(benchmark::State& state) {
    GroupPackage p = package_of(64);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = codec::to_msgpack(p);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeGroupPackage64);

void BM_DecodeGroupPackage64(benchmark::State& state) {
    Bytes bytes = codec::to_msgpack(package_of(64)).value();
    for (auto _ : state) {
        auto p = codec::from_msgpack<GroupPackage>(bytes);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeGroupPackage64);

void BM_GroupStateJsonRoundTrip64(benchmark::State& state) {
    GroupState g = package_of(64).group;
    for (auto _ : state) {
        auto text = codec::to_json(g, codec::JsonStyle::Indented);
        auto back = codec::from_json<GroupState>(text);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_GroupStateJsonRoundTrip64);

}  // namespace

BENCHMARK_MAIN();
