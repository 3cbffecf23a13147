// Serving the built-in assets: every request decompresses its entry.

#include "config/assets.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

std::string largest_asset() {
    const auto all = corvane::config::assets();
    auto it = std::max_element(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.compressed.size() < b.compressed.size(); });
    return std::string(it->path);
}

void BM_ServePage(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::config::serve("/index.html?window=pip", "corvane://localhost"));
}
BENCHMARK(BM_ServePage);

void BM_ServeLargestAsset(benchmark::State& state) {
    auto path = largest_asset();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = corvane::config::serve(path, "corvane://localhost");
        bytes = response.body.size();
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestAsset);

}  // namespace

BENCHMARK_MAIN();
