// Encoding and decoding a group package of 64 members, and the readers'
// inner parsers on their own: JSON strings and numbers, MessagePack values
// passed over, RFC 3339 times.
#include "model/codec/json_reader.hpp"
#include "model/codec/msgpack_reader.hpp"
#include "model/records.hpp"
#include "model/time.hpp"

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

// Reads the input through and passes every value over, as an unknown field is.
template <typename Reader, typename Input>
void skip_through(benchmark::State& state, const Input& input) {
    for (auto _ : state) {
        Reader reader(input);
        auto skipped = reader.skip();
        benchmark::DoNotOptimize(skipped);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Plain and escaped strings, integers and floats, as JSON text holds them.
void BM_JsonStringsAndNumbers(benchmark::State& state) {
    std::string text = "[";
    for (int i = 0; i < 256; ++i)
        text += fmt::format(R"({}{{"name":"Computer {}","note":"line\none \"quoted\" caf\u00e9 \ud83d\ude00",)"
                            R"("id":{},"offset":-{},"scale":{}.25e-3}})",
                            i ? "," : "", i, 1'000'000 + i, i, i);
    text += "]";
    skip_through<codec::JsonReader>(state, text);
}
BENCHMARK(BM_JsonStringsAndNumbers);

void BM_SkipGroupPackage64(benchmark::State& state) {
    skip_through<codec::MsgpackReader>(state, codec::to_msgpack(package_of(64)).value());
}
BENCHMARK(BM_SkipGroupPackage64);

void BM_ParseRfc3339(benchmark::State& state) {
    const std::string_view forms[] = {"2026-03-01T10:15:30Z", "2026-03-01T12:15:30.123456789+02:00",
                                      "2026-03-01 10:15:30 UTC", "2026-03-01T08:15:30.250 -0200"};
    for (auto _ : state)
        for (auto text : forms) {
            auto time = parse_rfc3339(text);
            benchmark::DoNotOptimize(time);
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(forms)));
}
BENCHMARK(BM_ParseRfc3339);

}  // namespace

BENCHMARK_MAIN();
