/*
 * Reads depth maps at normalised points. bilinear maps a point to grid units with a half-cell
 * shift, so cell centres fall on integers, clamps it to the edges and returns the four corner
 * values. index_at uses those corners to detect steps, and pick averages a square window weighted
 * by confidence.
 */
#include "core/depth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/assert.hpp"

namespace quorel::core {

DepthMap DepthMap::make(std::uint32_t width, std::uint32_t height, std::vector<float> index,
                        std::vector<float> confidence) {
    // The product is taken in 64 bits, so a large width × height cannot wrap before the size
    // check.
    const std::uint64_t cells = std::uint64_t{width} * height;
    QUOREL_ASSERT(index.size() == cells && confidence.size() == cells, "depth map buffer sizes");
    return DepthMap{std::move(index), std::move(confidence), width, height};
}

Bilinear DepthMap::bilinear(std::uint32_t W, std::uint32_t H, std::span<const float> values,
                            double x, double y) {
    // With W = 8 and H = 4, h = 4, and x = 0 gives px = 4 − 0.5 = 3.5, halfway between cells 3 and
    // 4.
    const double h = std::max(W, H) / 2.0;
    double px = W / 2.0 + x * h - 0.5;
    double py = H / 2.0 + y * h - 0.5;
    px = std::isnan(px) ? 0.0 : std::clamp(px, 0.0, static_cast<double>(W - 1));
    py = std::isnan(py) ? 0.0 : std::clamp(py, 0.0, static_cast<double>(H - 1));
    const auto x0 = static_cast<std::uint32_t>(std::floor(px));
    const auto y0 = static_cast<std::uint32_t>(std::floor(py));
    // At the last column x1 equals x0 and fx is 0, so the read stays inside the row.
    const std::uint32_t x1 = std::min(x0 + 1, W - 1);
    const std::uint32_t y1 = std::min(y0 + 1, H - 1);
    const auto fx = static_cast<float>(px - x0);
    const auto fy = static_cast<float>(py - y0);
    const auto at = [&](std::uint32_t cx, std::uint32_t cy) {
        return values[std::size_t{cy} * W + cx];
    };
    Bilinear r{0.0f, at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y1)};
    const float top = r.v00 * (1.0f - fx) + r.v10 * fx;
    const float bottom = r.v01 * (1.0f - fx) + r.v11 * fx;
    r.value = top * (1.0f - fy) + bottom * fy;
    return r;
}

float DepthMap::index_at(double x, double y) const {
    const Bilinear i = bilinear(width, height, index, x, y);
    float v = i.value;
    const float lo = std::min({i.v00, i.v10, i.v01, i.v11});
    const float hi = std::max({i.v00, i.v10, i.v01, i.v11});
    const float spread = hi - lo;
    // Only a spread above two frame positions counts as a step; below that the plain value is
    // returned and confidence is not read.
    if (spread > 2.0f) {
        const Bilinear c = bilinear(width, height, confidence, x, y);
        // The least corner confidence gates the change: 0.25 or less leaves the ramp as it is, and
        // 0.5 or more gives the full step.
        v = steepened(v, lo, spread, std::min({c.v00, c.v10, c.v01, c.v11}));
    }
    return v;
}

float DepthMap::confidence_at(double x, double y) const {
    return bilinear(width, height, confidence, x, y).value;
}

Pick DepthMap::pick(double x, double y, std::uint32_t radius) const {
    const double h = std::max(width, height) / 2.0;
    // The cell that contains the point: no half-cell shift here.
    const double fx = std::floor(width / 2.0 + x * h);
    const double fy = std::floor(height / 2.0 + y * h);
    const double r = radius;
    // Bounds as signed (here: real) numbers, so a point far outside gives an empty window.
    const double x_lo = std::max(0.0, fx - r);
    const double x_hi = std::min(static_cast<double>(width) - 1.0, fx + r);
    const double y_lo = std::max(0.0, fy - r);
    const double y_hi = std::min(static_cast<double>(height) - 1.0, fy + r);
    double s = 0.0;
    double p = 0.0;
    double n = 0.0;
    // Non-finite coordinates or an empty window leave every sum at zero.
    if (std::isfinite(fx) && std::isfinite(fy) && x_lo <= x_hi && y_lo <= y_hi) {
        for (auto row = static_cast<std::uint32_t>(y_lo); row <= static_cast<std::uint32_t>(y_hi); ++row) {
            for (auto col = static_cast<std::uint32_t>(x_lo); col <= static_cast<std::uint32_t>(x_hi); ++col) {
                const std::size_t i = std::size_t{row} * width + col;
                s += confidence[i];
                p += static_cast<double>(confidence[i]) * index[i];
                n += 1.0;
            }
        }
    }
    Pick result;
    result.certainty = n > 0.0 ? s / n : 0.0;
    // When the window has no confidence the weighted mean is undefined, so the interpolated
    // index_at value is used instead.
    result.position = s > 1e-9 ? p / s : static_cast<double>(index_at(x, y));
    return result;
}

}  // namespace quorel::core
