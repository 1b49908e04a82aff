// The preview thread must keep up with a slider being dragged: render_preview
// plus its overlay on 30 proxies of 1600 × 1067 should reach 60 previews per
// second on all threads. The export adds 24 MP frames through Lanczos-3; its
// cost per output pixel bounds the export time per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/depth.hpp"
#include "core/focus.hpp"
#include "core/image.hpp"
#include "render/export.hpp"
#include "render/mapping.hpp"
#include "render/overlay.hpp"
#include "render/preview.hpp"

using namespace quorel;

namespace {

constexpr std::uint32_t PW = 1600;
constexpr std::uint32_t PH = 1067;
constexpr std::size_t FRAMES = 30;

template <class T>
core::RgbImage<T> textured(std::uint32_t W, std::uint32_t H, std::uint32_t seed, std::uint32_t scale) {
    std::vector<T> samples(std::size_t{W} * H * 3);
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& v : samples) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<T>((s >> 16) % scale);
    }
    return *core::RgbImage<T>::from_samples(W, H, std::move(samples));
}

// Frame k is slightly magnified, rotated and shifted against the reference
// (frame 15), with a small brightness gain, as a breathing stack is.
render::FrameMapping mapping_of(std::size_t k) {
    const double d = static_cast<double>(k) - 15.0;
    if (d == 0.0) {
        return {};
    }
    return {1.0 + 0.0004 * d, 0.0001 * d, 0.001 * d, -0.0005 * d, static_cast<float>(1.0 + 0.001 * d)};
}

// A depth map at the analysis grid (2400 × 1600) with smooth depth and steps.
core::DepthMap depth_map() {
    const std::uint32_t W = 2400;
    const std::uint32_t H = 1600;
    std::vector<float> index(std::size_t{W} * H);
    std::vector<float> confidence(index.size());
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            const std::size_t i = std::size_t{y} * W + x;
            index[i] = static_cast<float>(29.0 * x / W + ((x / 200 + y / 200) % 2 == 0 ? 0.0 : -4.0));
            confidence[i] = static_cast<float>((x + y) % 100) / 100.0f;
        }
    }
    return core::DepthMap::make(W, H, std::move(index), std::move(confidence));
}

struct PreviewFixture {
    std::vector<core::RgbImage8> proxies;
    std::vector<render::FrameMapping> mappings;
    core::FocusTable table = core::FocusTable::equal_steps(FRAMES);
    core::DepthMap depth = depth_map();

    PreviewFixture() {
        for (std::size_t k = 0; k < FRAMES; ++k) {
            proxies.push_back(textured<std::uint8_t>(PW, PH, static_cast<std::uint32_t>(k), 256));
            mappings.push_back(mapping_of(k));
        }
    }

    // A tilted and swung plane across the stack with a band of three frames.
    render::SelectionParams params() const { return {table, 0.1, -0.05, 14.0, 9.0, -6.0, 3.0, &depth}; }
};

const PreviewFixture& preview_fixture() {
    static const PreviewFixture fixture;
    return fixture;
}

// Seconds for one memcpy of the bytes a preview touches at the least: two
// proxies read per pixel and the RGBA output written (the fastest of 20).
double memcpy_seconds() {
    const std::size_t bytes = std::size_t{PW} * PH * (3 * 2 + 4);
    std::vector<std::uint8_t> from(bytes, 1);
    std::vector<std::uint8_t> to(bytes);
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// items_per_second is previews per second; x_memcpy the time of one preview
// over that of the memcpy above (Google Benchmark prints inverted rates with
// a trailing "s"; the figure is a plain ratio).
void BM_PreviewWithOverlay(benchmark::State& state) {
    const PreviewFixture& f = preview_fixture();
    const auto kind = static_cast<std::uint32_t>(state.range(0));
    const render::SelectionParams params = f.params();
    const double copy = memcpy_seconds();
    for (auto _ : state) {
        render::PreviewImage image = render::render_preview(f.proxies, f.mappings, params);
        render::apply_overlay(image, kind, 0.5f, params);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["x_memcpy"] =
        benchmark::Counter(copy, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PreviewWithOverlay)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddFrame24MP(benchmark::State& state) {
    const std::uint32_t W = 6000;
    const std::uint32_t H = 4000;
    const auto frame = textured<std::uint16_t>(W, H, 7, 65536);
    const auto table = core::FocusTable::equal_steps(FRAMES);
    // A flat plane between frames 14 and 15: every output pixel takes part.
    auto acc = render::ExportAccumulator::make(W, H, {table, 0.0, 0.0, 14.5, 0.0, 0.0, 0.0, nullptr});
    const render::FrameMapping mapping = mapping_of(14);
    for (auto _ : state) {
        acc.add_frame(14, frame, mapping);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{W} * H);  // output pixels
    // Nanoseconds per output pixel (printed with a trailing "s", as x_memcpy).
    state.counters["ns_per_pixel"] = benchmark::Counter(
        std::uint64_t{W} * H / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddFrame24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
