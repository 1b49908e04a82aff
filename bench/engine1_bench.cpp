// Per-frame analysis cost of a load: luminance plus focus energy on a
// 6000 × 4000 16-bit frame (compared with decoding the same frame from an
// uncompressed TIFF), and one pair alignment of 2400 × 1600 luma images.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "align/luma.hpp"
#include "align/pair.hpp"
#include "core/geometry.hpp"
#include "core/image.hpp"
#include "depth/energy.hpp"

using namespace quorel;

namespace {

// set_pixel_rate divides each iteration's time by these 24 million pixels, so a change of size
// here rescales the time_per_pixel counter of both frame benchmarks.
constexpr std::uint32_t kFrameWidth = 6000;
constexpr std::uint32_t kFrameHeight = 4000;

double texture(double x, double y) {
    return 0.5 + 0.09 * std::sin(23.0 * x + 3.0 * y + 0.3) + 0.08 * std::sin(-9.0 * x + 31.0 * y) +
           0.07 * std::sin(41.0 * x - 37.0 * y + 1.1) + 0.06 * std::sin(13.0 * x + 17.0 * y + 2.0);
}

// Two octaves, as a photograph carries detail at many scales; a single fine
// octave would alias on the coarse pyramid levels.
double detail(double x, double y) {
    // The weights add to one, so the result keeps texture's 0.20 to 0.80 range and luma_frame's
    // scaling by 65535 fits in 16 bits.
    return 0.75 * texture(x, y) + 0.25 * texture(4.0 * x + 0.7, 4.0 * y - 0.4);
}

// Built once, on the first call, by a function-local static, so both frame benchmarks share it and
// its generation stays outside their timed loops.
const core::RgbImage16& frame() {
    static const core::RgbImage16 image = [] {
        std::vector<std::uint16_t> s(std::size_t{kFrameWidth} * kFrameHeight * 3);
        const core::ImageGeometry g{kFrameWidth, kFrameHeight};
        for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
            for (std::uint32_t x = 0; x < kFrameWidth; ++x) {
                const auto p = g.pixel_center(x, y);
                // The small offset ((x*7 + y*13) % 17) / 1000 is at most 0.016; at x = 1, y = 0 it
                // is 0.007. The largest v, 0.816, times 60000 is about 48960, within 16 bits.
                const double v = texture(8.0 * p.x, 8.0 * p.y) + ((x * 7 + y * 13) % 17) * 1e-3;
                const auto level = static_cast<std::uint16_t>(std::lround(v * 60000.0));
                const std::size_t i = (std::size_t{y} * kFrameWidth + x) * 3;
                s[i] = level;
                // Green and blue are 0.9 and 0.8 of red.
                s[i + 1] = static_cast<std::uint16_t>(level * 0.9);
                s[i + 2] = static_cast<std::uint16_t>(level * 0.8);
            }
        }
        return core::RgbImage16::from_samples(kFrameWidth, kFrameHeight, std::move(s)).value();
    }();
    return image;
}

// kIsIterationInvariantRate turns the counter into pixels times iterations per second; kInvert
// flips that into seconds per pixel.
void set_pixel_rate(benchmark::State& state, double pixels) {
    state.counters["time_per_pixel"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LuminanceAndFocusEnergy(benchmark::State& state) {
    // Caps TBB parallelism while this object lives, so the first argument measures one thread and
    // the second every hardware thread.
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                      static_cast<std::size_t>(state.range(0)));
    const core::RgbImage16& image = frame();
    for (auto _ : state) {
        // Both reductions run in each iteration, so the time is their sum for one frame.
        benchmark::DoNotOptimize(align::luminance(image, 2400));
        benchmark::DoNotOptimize(depth::focus_energy(image, 2400));
    }
    set_pixel_rate(state, double{kFrameWidth} * kFrameHeight);
}
BENCHMARK(BM_LuminanceAndFocusEnergy)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The decoding the analysis follows: the same frame read back from an
// uncompressed chunky 16-bit TIFF, one strip per 16 rows.
void BM_DecodeUncompressedTiff(benchmark::State& state) {
    // The file is written once before the timed loop and removed after it, so only reading is
    // measured.
    const std::string path = "/tmp/quorel_engine1_bench.tif";
    const core::RgbImage16& image = frame();
    {
        TIFF* out = TIFFOpen(path.c_str(), "w");
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kFrameWidth);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, kFrameHeight);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // 4000 rows in strips of 16 give 250 strips, each 6000 × 3 × 2 × 16 = 576000 bytes.
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 16);
        for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
            auto row = image.row(y);
            // const_cast is needed because libtiff takes a non-const buffer; rows are written in
            // order, as strips of scanlines require.
            TIFFWriteScanline(out, const_cast<std::uint16_t*>(row.data()), y, 0);
        }
        TIFFClose(out);
    }
    std::vector<std::uint16_t> samples(image.data().size());
    for (auto _ : state) {
        // Opening and closing sit inside the timed loop, so header parsing counts towards each
        // decode.
        TIFF* in = TIFFOpen(path.c_str(), "r");
        const tmsize_t strip = TIFFStripSize(in);
        auto* bytes = reinterpret_cast<std::uint8_t*>(samples.data());
        tmsize_t offset = 0;
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
            // Each strip lands at the running byte offset, advanced by the bytes actually read.
            offset += TIFFReadEncodedStrip(in, s, bytes + offset, strip);
        }
        TIFFClose(in);
        benchmark::DoNotOptimize(samples.data());
    }
    std::remove(path.c_str());
    set_pixel_rate(state, double{kFrameWidth} * kFrameHeight);
}
BENCHMARK(BM_DecodeUncompressedTiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// Samples detail at each pixel centre mapped through s, so the image shows the same pattern
// transformed by s.
align::LumaImage luma_frame(const core::Similarity& s) {
    const std::uint32_t w = 2400, h = 1600;
    const core::ImageGeometry g{w, h};
    align::LumaImage luma{std::vector<std::uint16_t>(std::size_t{w} * h), w, h};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto p = g.pixel_center(x, y);
            const auto q = s.apply(p.x, p.y);
            luma.data[std::size_t{y} * w + x] =
                static_cast<std::uint16_t>(std::lround(detail(q.x, q.y) * 65535.0));
        }
    }
    return luma;
}

void BM_AlignPair(benchmark::State& state) {
    const align::LumaImage first = luma_frame(core::Similarity::identity());
    // The second image sees the pattern through a non-identity similarity, giving align_pair a
    // transform to estimate.
    const align::LumaImage second = luma_frame({1.008, 0.002, 0.004, -0.003});
    align::PairAlignment result;
    for (auto _ : state) {
        result = align::align_pair(first, second);
        benchmark::DoNotOptimize(result);
    }
    // Steps per level, finest level last.
    for (std::size_t k = 0; k < result.iterations.size(); ++k) {
        // Only the last iteration's result is reported; with four levels, k = 0 becomes
        // steps_level3 and k = 3 becomes steps_level0.
        state.counters["steps_level" + std::to_string(result.iterations.size() - 1 - k)] =
            result.iterations[k];
    }
}
BENCHMARK(BM_AlignPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main, which parses the benchmark library's command-line flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
