// The preview reads the depth map once per output pixel: index_at must stay a
// few nanoseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/depth.hpp"

using namespace quorel::core;

static void BM_DepthMapIndexAt(benchmark::State& state) {
    const std::uint32_t W = 2400;
    const std::uint32_t H = 1600;
    std::vector<float> index(std::size_t{W} * H);
    std::vector<float> confidence(index.size(), 0.8f);
    for (std::size_t i = 0; i < index.size(); ++i) {
        index[i] = static_cast<float>((i * 7919) % 30);  // many steps
    }
    const DepthMap map = DepthMap::make(W, H, std::move(index), std::move(confidence));
    double x = -1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.index_at(x, x * 0.5));
        x = x > 1.0 ? -1.0 : x + 0.000731;
    }
}
BENCHMARK(BM_DepthMapIndexAt);
