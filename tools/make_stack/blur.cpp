#include "tools/make_stack/blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/assert.hpp"

namespace quorel::make_stack {
namespace {

// Prefix sums of one lane: p[i·stride] = sum of the first i samples, for i = 0 … n.
// Read beyond 0 … n as if the first and the last sample repeated forever.
struct Prefix {
    const double* p;
    std::ptrdiff_t stride;
    std::int64_t n;

    double at(std::int64_t i) const {
        if (i <= 0) {
            return static_cast<double>(i) * (p[stride] - p[0]);
        }
        if (i >= n) {
            const double last = p[n * stride] - p[(n - 1) * stride];
            return p[n * stride] + static_cast<double>(i - n) * last;
        }
        return p[i * stride];
    }
    double sample(std::int64_t i) const { return at(i + 1) - at(i); }

    // The mean over [i − r, i + r] with the outer fraction of r on the two end samples.
    float box(std::int64_t i, float r) const {
        const auto whole = static_cast<std::int64_t>(r);
        const double fraction = static_cast<double>(r) - static_cast<double>(whole);
        double sum = at(i + whole + 1) - at(i - whole);
        if (fraction > 0.0) {
            sum += fraction * (sample(i - whole - 1) + sample(i + whole + 1));
        }
        return static_cast<float>(sum / (2.0 * static_cast<double>(r) + 1.0));
    }
};

constexpr std::uint32_t kColumnBlock = 16;

}  // namespace

float box_half_width(double coc_radius) {
    // A box of half-width n + f (whole n, fraction f on the two end samples)
    // has the variance (A + 2f·B) / (C + 2f) with A = n(n + 1)(2n + 1)/3,
    // B = (n + 1)² and C = 2n + 1; at f = 0 that is n(n + 1)/3. Take the
    // largest n not above the target, then solve for f.
    const double target = coc_radius * coc_radius / 8.0;
    if (!(target > 0.0)) {
        return 0.0f;
    }
    auto n = std::floor((std::sqrt(1.0 + 12.0 * target) - 1.0) / 2.0);
    if ((n + 1.0) * (n + 2.0) / 3.0 <= target) {
        n += 1.0;
    } else if (n * (n + 1.0) / 3.0 > target) {
        n -= 1.0;
    }
    const double a = n * (n + 1.0) * (2.0 * n + 1.0) / 3.0;
    const double b = (n + 1.0) * (n + 1.0);
    const double c = 2.0 * n + 1.0;
    const double f = (target * c - a) / (2.0 * (b - target));
    return static_cast<float>(n + std::clamp(f, 0.0, 1.0));
}

void box_row(FloatPlane plane, std::span<const float> half_widths, std::uint32_t y) {
    const std::size_t w = plane.width;
    const std::size_t c = plane.channels;
    const std::span<float> row = plane.samples.subspan(y * w * c, w * c);
    std::vector<double> prefix((w + 1) * c, 0.0);
    for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < c; ++k) {
            prefix[(x + 1) * c + k] = prefix[x * c + k] + row[x * c + k];
        }
    }
    const std::span<const float> radii = half_widths.subspan(y * w, w);
    for (std::size_t x = 0; x < w; ++x) {
        if (radii[x] == 0.0f) {
            continue;
        }
        for (std::size_t k = 0; k < c; ++k) {
            const Prefix lane{prefix.data() + k, static_cast<std::ptrdiff_t>(c), static_cast<std::int64_t>(w)};
            row[x * c + k] = lane.box(static_cast<std::int64_t>(x), radii[x]);
        }
    }
}

void box_columns(FloatPlane plane, std::span<const float> half_widths, std::uint32_t x0, std::uint32_t x1) {
    const std::size_t w = plane.width;
    const std::size_t h = plane.height;
    const std::size_t c = plane.channels;
    const std::size_t lanes = (x1 - x0) * c;
    std::vector<double> prefix((h + 1) * lanes, 0.0);
    for (std::size_t y = 0; y < h; ++y) {
        const float* row = plane.samples.data() + (y * w + x0) * c;
        for (std::size_t l = 0; l < lanes; ++l) {
            prefix[(y + 1) * lanes + l] = prefix[y * lanes + l] + row[l];
        }
    }
    for (std::size_t y = 0; y < h; ++y) {
        float* row = plane.samples.data() + (y * w + x0) * c;
        for (std::size_t l = 0; l < lanes; ++l) {
            const float r = half_widths[y * w + x0 + l / c];
            if (r == 0.0f) {
                continue;
            }
            const Prefix lane{prefix.data() + l, static_cast<std::ptrdiff_t>(lanes), static_cast<std::int64_t>(h)};
            row[l] = lane.box(static_cast<std::int64_t>(y), r);
        }
    }
}

void defocus(FloatPlane plane, std::span<const float> half_widths) {
    QUOREL_ASSERT(plane.samples.size() == std::size_t{plane.width} * plane.height * plane.channels &&
                      half_widths.size() == std::size_t{plane.width} * plane.height,
                  "defocus buffer sizes");
    if (plane.width == 0 || plane.height == 0) {
        return;
    }
    const std::uint32_t blocks = (plane.width + kColumnBlock - 1) / kColumnBlock;
    for (int pass = 0; pass < 2; ++pass) {
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, plane.height), [&](const auto& r) {
            for (std::uint32_t y = r.begin(); y != r.end(); ++y) box_row(plane, half_widths, y);
        });
        tbb::parallel_for(std::uint32_t{0}, blocks, [&](std::uint32_t b) {
            box_columns(plane, half_widths, b * kColumnBlock, std::min(plane.width, (b + 1) * kColumnBlock));
        });
    }
}

}  // namespace quorel::make_stack
