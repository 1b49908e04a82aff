#include "render/proxy.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "align/luma.hpp"
#include "core/assert.hpp"
#include "core/memory.hpp"
#include "core/target.hpp"

namespace quorel::render {

namespace {

// Output row oy: `sums` (three per output pixel, the job's scratch) collects the
// g source rows of the block row in order, then each sum S of n = g² samples
// becomes ⌊(S·255 + n·32767) / (n·65535)⌋, the quotient of whole numbers.
QUOREL_CLONED_FOR_NEWER_X86
void proxy_row(const core::RgbImage16& image, std::uint32_t g, std::uint32_t oy,
               std::span<std::uint64_t> sums, std::span<std::uint8_t> out) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::size_t out_samples = sums.size();
    for (std::uint32_t r = 0; r < g; ++r) {
        const auto src = image.row(oy * g + r);
        for (std::size_t o = 0; o < out_samples; o += 3) {
            const std::size_t base = (o / 3) * g * 3;
            std::uint64_t s0 = 0;
            std::uint64_t s1 = 0;
            std::uint64_t s2 = 0;
            for (std::size_t k = 0; k < std::size_t{g} * 3; k += 3) {
                s0 += src[base + k];
                s1 += src[base + k + 1];
                s2 += src[base + k + 2];
            }
            sums[o] += s0;
            sums[o + 1] += s1;
            sums[o + 2] += s2;
        }
    }
    const std::uint64_t n = std::uint64_t{g} * g;
    const std::uint64_t d = n * 65535;
    // The quotient is below 256, so while the dividend stays below 2^52 the
    // product with the divisor's rounded reciprocal is off it by less than
    // one and a single correction makes it exact; every value involved is a
    // whole number below 2^53, which doubles hold exactly. Far cheaper than a
    // 64-bit division for every sample.
    if (d > std::uint64_t{1} << 44) {
        for (std::size_t o = 0; o < out_samples; ++o) {
            out[o] = static_cast<std::uint8_t>((sums[o] * 255 + n * 32767) / d);
        }
        return;
    }
    const auto divisor = static_cast<double>(d);
    const double reciprocal = 1.0 / divisor;
    for (std::size_t o = 0; o < out_samples; ++o) {
        const auto x = static_cast<double>(static_cast<std::int64_t>(sums[o] * 255 + n * 32767));
        double q = std::trunc(x * reciprocal);
        q -= q * divisor > x ? 1.0 : 0.0;
        q += (q + 1.0) * divisor <= x ? 1.0 : 0.0;
        out[o] = static_cast<std::uint8_t>(q);
    }
}

}  // namespace

core::RgbImage8 make_proxy(const core::RgbImage16& image, std::uint32_t max_side) {
    const std::uint32_t g = align::block_factor(image.width(), image.height(), max_side);
    const std::uint32_t W = image.width() / g;
    const std::uint32_t H = image.height() / g;
    const std::size_t row_samples = std::size_t{W} * 3;
    std::vector<std::uint8_t> samples;
    core::reserve_large(samples, row_samples * H);
    samples.resize(row_samples * H);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, H), [&](const auto& rows) {
        std::vector<std::uint64_t> sums(row_samples);
        for (std::uint32_t oy = rows.begin(); oy != rows.end(); ++oy) {
            proxy_row(image, g, oy, sums,
                      std::span(samples).subspan(std::size_t{oy} * row_samples, row_samples));
        }
    });
    auto proxy = core::RgbImage8::from_samples(W, H, std::move(samples));
    QUOREL_ASSERT(proxy.has_value(), "proxy buffer sized for its grid");
    return *std::move(proxy);
}

}  // namespace quorel::render
