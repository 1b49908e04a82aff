// The TIFF layer's throughput on a 24 MP 16-bit frame: read_rgb16 against a
// bare libtiff strip loop over the same files (the reader should keep at least
// 0.9 of its speed), read_rgb16 on a 3 MP frame with and without a 60 MiB XMP
// block (the block should cost no more than one reading of it), read_rgb16's
// peak memory on a 168 MB frame in two uncompressed strips and in one Deflate
// strip or 4096-pixel Deflate tiles, and write_rgb16 on one thread and on all
// of them, with the output's size beside zlib's level 5 on the same predicted
// strips.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include "io/read.hpp"
#include "io/write.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace {

using quorel::core::RgbImage16;
namespace fixture = quorel::fixture;
namespace io = quorel::io;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

// A photograph-like frame: smooth gradients with a little noise, so that the
// compressors see realistic redundancy.
const RgbImage16& frame() {
    static const RgbImage16 image = [] {
        std::vector<std::uint16_t> s(std::size_t{kWidth} * kHeight * 3);
        std::uint32_t seed = 12345;
        std::size_t i = 0;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                for (std::uint32_t c = 0; c < 3; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    const std::uint32_t base = (x * 7 + y * 5 + c * 9000) % 50000;
                    s[i++] = static_cast<std::uint16_t>(base + (seed >> 26));
                }
            }
        }
        return *RgbImage16::from_samples(kWidth, kHeight, std::move(s));
    }();
    return image;
}

// The benchmark's files (some 400 MB), removed when the program ends.
struct ScratchFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("quorel-io-bench-" + std::to_string(::getpid()));
    ScratchFolder() { std::filesystem::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& folder() {
    static const ScratchFolder dir;
    return dir.path;
}

// The frame written by libtiff with the compression of benchmark argument k.
std::string frame_file(std::int64_t k) {
    static const char* names[] = {"none.tif", "lzw.tif", "deflate.tif"};
    const std::string path = (folder() / names[k]).string();
    if (!std::filesystem::exists(path)) {
        fixture::Options o;
        o.compression = k == 0 ? fixture::Compression::None
                        : k == 1 ? fixture::Compression::Lzw : fixture::Compression::Deflate;
        o.predictor = k == 2;
        o.rows_per_strip = 16;
        if (!fixture::write(path, fixture::Pixels::from(frame()), o)) {
            std::abort();
        }
    }
    return path;
}

const char* kKinds[] = {"uncompressed", "LZW", "Deflate+predictor"};

// Reads the file once per iteration; false after a failed read, which ends the run.
bool read_each_iteration(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        auto image = io::read_rgb16(path);
        if (!image) {
            state.SkipWithError(image.error().message().c_str());
            return false;
        }
        benchmark::DoNotOptimize(image->data().data());
    }
    return true;
}

void BM_ReadRgb16(benchmark::State& state) {
    const std::string path = frame_file(state.range(0));
    if (!read_each_iteration(state, path)) {
        return;
    }
    state.SetLabel(kKinds[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 6);
}
BENCHMARK(BM_ReadRgb16)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: libtiff decoding every strip into one buffer, nothing else.
void BM_LibtiffStripLoop(benchmark::State& state) {
    const std::string path = frame_file(state.range(0));
    for (auto _ : state) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight * 3);
        auto* out = reinterpret_cast<std::uint8_t*>(samples.data());
        const tmsize_t strip = TIFFStripSize(t);
        const std::uint32_t strips = TIFFNumberOfStrips(t);
        const std::size_t total = samples.size() * 2;
        std::size_t done = 0;
        for (std::uint32_t s = 0; s < strips; ++s) {
            const auto want = std::min<std::size_t>(static_cast<std::size_t>(strip), total - done);
            TIFFReadEncodedStrip(t, s, out + done, static_cast<tmsize_t>(want));
            done += want;
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetLabel(kKinds[state.range(0)]);
    state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 6);
}
BENCHMARK(BM_LibtiffStripLoop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process's resident set and its peak, in MiB; the peak starts afresh
// from the resident set when `reset`, where the kernel offers it.
double rss_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = -1;
    while (status >> key) {
        if (key == field) {
            status >> kib;
            break;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return kib / 1024;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// As read_each_iteration, and counts the peak resident set above the start.
bool read_counting_peak(benchmark::State& state, const std::string& path) {
    const double start = rss_mib("VmRSS:");
    reset_peak_rss();
    if (!read_each_iteration(state, path)) {
        return false;
    }
    state.counters["peak_above_start_MiB"] = rss_mib("VmHWM:") - start;
    return true;
}

// A 2000 × 1500 16-bit frame as make_stack writes it (Deflate, predictor, one
// row per strip), without metadata (argument 0) or with a 60 MiB XMP block
// (1): the block's cost to read_rgb16 beside the pixels'.
void BM_ReadRgb16Metadata(benchmark::State& state) {
    constexpr std::uint32_t kW = 2000;
    constexpr std::uint32_t kH = 1500;
    const bool xmp = state.range(0) != 0;
    const std::string path = (folder() / (xmp ? "xmp.tif" : "plain.tif")).string();
    if (!std::filesystem::exists(path)) {
        std::vector<std::uint16_t> s(std::size_t{kW} * kH * 3);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<std::uint16_t>((i * 7) % 50000 + (i * 2654435761u >> 28));
        }
        fixture::Options o;
        o.compression = fixture::Compression::Deflate;
        o.predictor = true;
        o.rows_per_strip = 1;
        if (xmp) {
            o.xmp = std::string(60 << 20, ' ');
        }
        if (!fixture::write(path, {kW, kH, 3, std::move(s)}, o)) {
            std::abort();
        }
    }
    if (read_counting_peak(state, path)) {
        state.SetLabel(xmp ? "60 MiB XMP" : "no metadata");
    }
}
BENCHMARK(BM_ReadRgb16Metadata)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 7000 × 4000 16-bit frame of noise (168 MB, which Deflate cannot shrink)
// in one Deflate strip (argument 0) or in 4096-pixel Deflate tiles (1), with
// the predictor: read_rgb16's peak resident set above the start should be
// the image's 160 MiB and at most 128 MiB of buffers beside it.
void BM_ReadRgb16LargeDeflateChunks(benchmark::State& state) {
    constexpr std::uint32_t kW = 7000;
    constexpr std::uint32_t kH = 4000;
    const bool tiled = state.range(0) != 0;
    const std::string path = (folder() / (tiled ? "deflate-tiles.tif" : "deflate-strip.tif")).string();
    if (!std::filesystem::exists(path)) {
        std::vector<std::uint16_t> s(std::size_t{kW} * kH * 3);
        std::uint32_t seed = 7;
        for (std::uint16_t& v : s) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<std::uint16_t>(seed >> 16);
        }
        fixture::Options o;
        o.compression = fixture::Compression::Deflate;
        o.predictor = true;
        o.rows_per_strip = kH;
        o.tile_size = tiled ? 4096 : 0;
        if (!fixture::write(path, {kW, kH, 3, std::move(s)}, o)) {
            std::abort();
        }
    }
    if (read_counting_peak(state, path)) {
        state.SetLabel(tiled ? "4096-pixel tiles" : "one strip");
    }
}
BENCHMARK(BM_ReadRgb16LargeDeflateChunks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 7000 × 4000 16-bit uncompressed frame (168 MB) in two strips of 3500 and
// 500 rows: read_rgb16's peak resident set above the start should be the
// image's 160 MiB, with no copy of a strip beside it.
void BM_ReadRgb16TwoRawStrips(benchmark::State& state) {
    constexpr std::uint32_t kW = 7000;
    constexpr std::uint32_t kH = 4000;
    const std::string path = (folder() / "two-strips.tif").string();
    if (!std::filesystem::exists(path)) {
        std::vector<std::uint16_t> s(std::size_t{kW} * kH * 3);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<std::uint16_t>(i * 7);
        }
        fixture::Options o;
        o.rows_per_strip = 3500;
        if (!fixture::write(path, {kW, kH, 3, std::move(s)}, o)) {
            std::abort();
        }
    }
    read_counting_peak(state, path);
}
BENCHMARK(BM_ReadRgb16TwoRawStrips)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: worker threads (0: all).
void BM_WriteRgb16(benchmark::State& state) {
    const auto threads = state.range(0) == 0 ? static_cast<std::size_t>(tbb::info::default_concurrency())
                                             : static_cast<std::size_t>(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const std::string path = (folder() / "written.tif").string();
    const RgbImage16& image = frame();
    for (auto _ : state) {
        if (!io::write_rgb16(path, image, std::nullopt, io::WriteOptions::defaults())) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 6);
}
BENCHMARK(BM_WriteRgb16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// zlib's level 5 on the strips write_rgb16 compresses (same rows, same
// predictor), for the size comparison.
void BM_ZlibLevel5Strips(benchmark::State& state) {
    const RgbImage16& image = frame();
    const std::uint32_t rows = io::rows_per_strip(kWidth, kHeight);
    std::size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (std::uint32_t y = 0; y < kHeight; y += rows) {
            const std::uint32_t n = std::min(rows, kHeight - y);
            std::vector<std::uint8_t> raw;
            raw.reserve(std::size_t{n} * kWidth * 6);
            for (std::uint32_t r = 0; r < n; ++r) {
                const auto row = image.row(y + r);
                for (std::size_t k = 0; k < row.size(); ++k) {
                    const auto v = static_cast<std::uint16_t>(k < 3 ? row[k] : row[k] - row[k - 3]);
                    raw.push_back(static_cast<std::uint8_t>(v));
                    raw.push_back(static_cast<std::uint8_t>(v >> 8));
                }
            }
            uLongf size = compressBound(raw.size());
            std::vector<std::uint8_t> out(size);
            compress2(out.data(), &size, raw.data(), raw.size(), 5);
            total += size + size % 2;
        }
    }
    state.counters["strips_MB"] = static_cast<double>(total) / 1e6;
}
BENCHMARK(BM_ZlibLevel5Strips)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
