// depth_map on the largest analysis grid a load produces (2400 × 1600 cells)
// for a 30-frame stack, on all threads of the worker pool. The energy maps are
// synthetic: a tilted surface whose focus peak moves across the stack, a
// featureless band where every frame is alike, and hashed noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/transform.hpp"
#include "depth/energy.hpp"
#include "depth/map.hpp"

namespace {

using quorel::depth::EnergyMap;

constexpr std::uint32_t kW = 2400;
constexpr std::uint32_t kH = 1600;
constexpr std::size_t kFrames = 30;

float noise(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<float>(h & 0xFFFF) / 65535.0f;
}

EnergyMap synthetic_map(std::size_t frame) {
    EnergyMap m;
    m.width = kW;
    m.height = kH;
    m.scale = 2;
    m.energy.resize(std::size_t{kW} * kH);
    const auto k = static_cast<float>(frame);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, kH), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                const float depth = 3.0f + 24.0f * static_cast<float>(x) / kW;
                const bool featureless = y > kH / 3 && y < kH / 2;
                const float d = k - depth;
                const float peak = featureless ? 0.0f : 8.0f / (1.0f + d * d);
                const float v = 6.0f + peak + 0.3f * noise(x, y, static_cast<std::uint32_t>(frame));
                m.energy[std::size_t{y} * kW + x] = static_cast<std::uint16_t>(v * 2048.0f);
            }
        }
    });
    return m;
}

void BM_DepthMap(benchmark::State& state) {
    std::vector<EnergyMap> energies;
    std::vector<quorel::core::Similarity> sims;
    for (std::size_t f = 0; f < kFrames; ++f) {
        energies.push_back(synthetic_map(f));
        // Focus breathing: each frame a little more magnified than the last.
        sims.push_back({1.0 - 0.001 * static_cast<double>(f), 0.0, 0.0, 0.0});
    }
    energies[kFrames / 2].defect_cells = {1000, 1001, 2400 * 800 + 1200};
    const quorel::depth::Guide guide = [](std::size_t frame, double x, double y) {
        const double phase = 8.0 * x + 0.01 * static_cast<double>(frame);
        const double wave = std::sin(phase) * std::cos(6.0 * y);
        return 0.5f + 0.25f * static_cast<float>(wave);
    };
    for (auto _ : state) {
        quorel::depth::DepthMaps maps = quorel::depth::depth_map(energies, sims, true, guide);
        benchmark::DoNotOptimize(maps.plain.index.data());
        benchmark::DoNotOptimize(maps.favoured.index.data());
    }
}
BENCHMARK(BM_DepthMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
