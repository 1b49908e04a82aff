// The synthetic stack generator must make a 20-frame 6000 × 4000 stack in a
// couple of minutes on 8 cores: about 6 s of work per frame on all threads,
// of which Deflate takes a share on its own threads. These measure the per-frame
// rendering (scene, defocus, sensor) and the defocus blur alone, per pixel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tools/make_stack/blur.hpp"
#include "tools/make_stack/optics.hpp"
#include "tools/make_stack/plan.hpp"
#include "tools/make_stack/sensor.hpp"

using namespace quorel::make_stack;

namespace {

StackPlan plan_of(std::uint32_t width, std::uint32_t height) {
    StackOptions o;
    o.width = width;
    o.height = height;
    o.frames = 20;
    o.output = "unused";
    return *plan_stack(o);
}

// One frame from the scene to 16-bit samples, a middle frame so both ends of
// the surface are out of focus.
void BM_RenderFrame(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = width * 2 / 3;
    const StackPlan plan = plan_of(width, height);
    OpticsScratch scratch;
    for (auto _ : state) {
        render_optics(plan, 10, scratch);
        benchmark::DoNotOptimize(expose<std::uint16_t>(plan, 10, scratch.image));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{width} * height);
}
BENCHMARK(BM_RenderFrame)->Arg(2400)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two passes per axis over an RGB plane with half-widths from 0 to 40 pixels.
void BM_Defocus(benchmark::State& state) {
    constexpr std::uint32_t width = 2400;
    constexpr std::uint32_t height = 1600;
    std::vector<float> samples(std::size_t{width} * height * 3, 0.5f);
    std::vector<float> widths(std::size_t{width} * height);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = static_cast<float>(i % width) / width * 40.0f;
    }
    for (auto _ : state) {
        defocus({samples, width, height, 3}, widths);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{width} * height);
}
BENCHMARK(BM_Defocus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
