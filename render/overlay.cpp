#include "render/overlay.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace quorel::render {

namespace {

using Colour = std::array<float, 3>;

constexpr Colour SHARP{40.0f, 210.0f, 90.0f};
constexpr Colour EARLIER{40.0f, 120.0f, 255.0f};
constexpr Colour LATER{255.0f, 140.0f, 0.0f};
constexpr float SMALLEST_BAND = 0.75f;
constexpr double RANGE_TOLERANCE = 1e-9;
constexpr float MIN_CONFIDENCE = 0.25f;

struct BandRule {
    const SelectionParams& params;
    const core::DepthMap& depth;
    double lo = 0.0;  // the stack's focus range
    double hi = 0.0;
    float band = 0.0f;
    std::uint32_t W = 0;
    std::uint32_t H = 0;
    double h = 0.0;
};

// What a column's pixels share in every row: the plane's term in normalised
// x, and the depth-map cells around that x.
struct BandColumn {
    double across = 0.0;
    core::DepthRow::Column cells{};
};

void band_row(const BandRule& rule, std::span<const BandColumn> columns, std::uint32_t y,
              std::span<std::uint8_t> row) {
    const SelectionParams& p = rule.params;
    const core::FocusTable& table = p.focus.get();
    const double v = (y + 0.5 - rule.H / 2.0) / rule.h;
    const core::DepthRow depth = core::DepthRow::make(rule.depth, v);
    for (std::uint32_t x = 0; x < rule.W; ++x) {
        std::uint8_t* px = row.data() + std::size_t{x} * 4;
        const BandColumn& column = columns[x];
        const double pos = (v - p.centre_y) * p.slope_y + column.across;
        if (rule.lo - RANGE_TOLERANCE > pos || pos > rule.hi + RANGE_TOLERANCE) {
            // Diagonal stripes 3 pixels wide every 8, 60 % towards grey (90, 90, 90).
            if ((x + y) % 8 < 3) {
                for (std::size_t c = 0; c < 3; ++c) {
                    px[c] = to_byte(px[c] * 0.39999998f + 54.000004f);
                }
            }
            continue;
        }
        // Written so that a confidence or a depth that is not a number leaves
        // the pixel as composited, like a low confidence.
        const float conf = depth.confidence_at(column.cells);
        if (!(conf >= MIN_CONFIDENCE)) {
            continue;
        }
        const auto i = static_cast<float>(table.index_at(pos));
        const float d = depth.index_at(column.cells) - i;
        if (std::isnan(d)) {
            continue;
        }
        const float ad = std::abs(d);
        Colour colour = SHARP;
        float strength = 1.0f;
        if (!(ad <= rule.band)) {
            // A quarter up to one frame beyond the band's edge, full four frames beyond.
            strength = std::clamp((ad - rule.band) * 0.25f, 0.25f, 1.0f);
            colour = d < 0.0f ? EARLIER : LATER;
        }
        const float alpha = conf * 0.5f * strength;
        for (std::size_t c = 0; c < 3; ++c) {
            px[c] = to_byte(colour[c] * alpha + px[c] * (1.0f - alpha));
        }
    }
}

// hypot(gx, gy) > thr exactly as the float hypot decides it, but with the
// library call only for magnitudes within a relative 1e-6 of the threshold:
// elsewhere the sum of squares in doubles (each square exact, the sum within
// 1e-16) is far from any rounding of the float hypot and decides the same.
bool above(float gx, float gy, float thr) {
    const double s = static_cast<double>(gx) * gx + static_cast<double>(gy) * gy;
    const double t = static_cast<double>(thr) * thr;
    if (thr > 0.0f && s > t * (1.0 + 1e-6)) {
        return true;
    }
    if (thr > 0.0f && s < t * (1.0 - 1e-6)) {
        return false;
    }
    return std::hypot(gx, gy) > thr;
}

// Sobel test of row y (1 ≤ y ≤ H − 2) against luminance taken before any mark.
void peaking_row(std::span<const float> L, std::uint32_t W, std::uint32_t y, float thr,
                 std::span<std::uint8_t> row) {
    const float* up = L.data() + std::size_t{y - 1} * W;
    const float* mid = up + W;
    const float* down = mid + W;
    for (std::uint32_t x = 1; x + 1 < W; ++x) {
        const float gx = 2.0f * mid[x + 1] + up[x + 1] + down[x + 1] - up[x - 1] - 2.0f * mid[x - 1] -
                         down[x - 1];
        const float gy = 2.0f * down[x] + down[x - 1] + down[x + 1] - up[x - 1] - 2.0f * up[x] - up[x + 1];
        if (above(gx, gy, thr)) {
            std::uint8_t* px = row.data() + std::size_t{x} * 4;
            px[0] = 255;
            px[1] = 40;
            px[2] = 40;
        }
    }
}

}  // namespace

void plane_band(PreviewImage& image, const SelectionParams& params) {
    if (params.depth == nullptr) {
        return;
    }
    const auto& positions = params.focus.get().positions;
    const double first = positions.empty() ? 0.0 : positions.front();
    const double last = positions.empty() ? 0.0 : positions.back();
    const BandRule rule{params,
                        *params.depth,
                        std::min(first, last),
                        std::max(first, last),
                        // Written so that a NaN band draws the smallest band.
                        static_cast<float>(params.band) > SMALLEST_BAND ? static_cast<float>(params.band)
                                                                        : SMALLEST_BAND,
                        image.width,
                        image.height,
                        std::max(image.width, image.height) / 2.0};
    std::vector<BandColumn> columns(image.width);
    const core::DepthRow any_row = core::DepthRow::make(rule.depth, 0.0);
    for (std::uint32_t x = 0; x < image.width; ++x) {
        const double u = (x + 0.5 - rule.W / 2.0) / rule.h;
        columns[x] = {params.base + (u - params.centre_x) * params.slope_x, any_row.column(u)};
    }
    const std::size_t stride = std::size_t{image.width} * 4;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, image.height), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            band_row(rule, columns, y, std::span(image.pixels).subspan(y * stride, stride));
        }
    });
}

void peaking(PreviewImage& image, float sensitivity) {
    const std::uint32_t W = image.width;
    const std::uint32_t H = image.height;
    if (W <= 2 || H <= 2) {
        return;
    }
    const std::size_t count = std::size_t{W} * H;
    // Left uninitialised: every value is written below, in parallel, instead
    // of first being zeroed on one thread.
    const auto luminance = std::make_unique_for_overwrite<float[]>(count);
    const std::span<float> L(luminance.get(), count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const std::uint8_t* px = image.pixels.data() + i * 4;
            L[i] = (float(px[2]) + (float(px[1]) * 2.0f + float(px[0]))) * 0.25f;
        }
    });
    const float thr = std::clamp(sensitivity, 0.0f, 1.0f) * -110.0f + 140.0f;
    const std::size_t stride = std::size_t{W} * 4;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(1, H - 1), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            peaking_row(L, W, y, thr, std::span(image.pixels).subspan(y * stride, stride));
        }
    });
}

void apply_overlay(PreviewImage& image, std::uint32_t kind, float sensitivity,
                   const SelectionParams& params) {
    if (kind == 0) {
        return;
    }
    if (kind == 1) {
        plane_band(image, params);
        return;
    }
    peaking(image, sensitivity);
}

}  // namespace quorel::render
