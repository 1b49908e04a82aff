// The depth map: per analysis-grid cell the fractional frame position at which
// that part of the scene is sharpest and how certain that is. Cell (cx, cy)
// centres on ImageGeometry{width, height}.pixel_center(cx, cy), so the map is
// read at any resolution through normalised coordinates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorel::core {

// A bilinear read: the value and the four grid values it came from, in the
// order (x0, y0), (x1, y0), (x0, y1), (x1, y1).
struct Bilinear {
    float value = 0.0f;
    float v00 = 0.0f;
    float v10 = 0.0f;
    float v01 = 0.0f;
    float v11 = 0.0f;
};

// A confidence-weighted frame position around a point, and the window's mean confidence.
struct Pick {
    double position = 0.0;
    double certainty = 0.0;
};

struct DepthMap {
    std::vector<float> index;       // per cell, row by row: fractional frame position
    std::vector<float> confidence;  // per cell: 0 (none) to 1 (full)
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Both vectors must hold width × height values; a mismatch is a builder's bug.
    static DepthMap make(std::uint32_t width, std::uint32_t height, std::vector<float> index,
                         std::vector<float> confidence);

    // Interpolates `values` (a width × height grid) at normalised (x, y); points
    // outside take the nearest edge, a NaN position counts as 0.
    static Bilinear bilinear(std::uint32_t width, std::uint32_t height,
                             std::span<const float> values, double x, double y);

    // Frame position at normalised (x, y), steepened across confident depth steps.
    float index_at(double x, double y) const;
    // Bilinear confidence at normalised (x, y).
    float confidence_at(double x, double y) const;
    // Confidence-weighted position over the (2·radius + 1)² cells around the point.
    Pick pick(double x, double y, std::uint32_t radius) const;

    // index_at's result at a point whose bilinear index `value` lies within
    // [lo, lo + spread] of its four cells (spread > 2), given the least of
    // those cells' confidences.
    static float steepened(float value, float lo, float spread, float cmin) {
        const float w = std::clamp((cmin - 0.25f) * 4.0f, 0.0f, 1.0f);
        if (w == 0.0f) {
            return value;
        }
        // Across a step between confident cells the surface jumps within the
        // middle sixth of the cell instead of ramping over the whole of it.
        const float t = std::clamp(((value - lo) / spread - 0.5f) / 0.16666667f + 0.5f, 0.0f, 1.0f);
        return value + (lo + t * spread - value) * w;
    }
};

// index_at and confidence_at of one map along a line of constant normalised
// y, bit for bit: the row's cells and weight are found once, and each point
// reads its column as the per-point functions do. Inline, since the preview
// reads the map once or twice per output pixel. The map must outlive it.
class DepthRow {
public:
    static DepthRow make(const DepthMap& map, double y) {
        DepthRow r;
        const std::uint32_t W = map.width;
        const std::uint32_t H = map.height;
        r.h_ = std::max(W, H) / 2.0;
        r.half_width_ = W / 2.0;
        r.last_x_ = static_cast<double>(W - 1);
        r.width_ = W;
        double py = H / 2.0 + y * r.h_ - 0.5;
        py = std::isnan(py) ? 0.0 : std::clamp(py, 0.0, static_cast<double>(H - 1));
        const auto y0 = static_cast<std::uint32_t>(std::floor(py));
        const std::uint32_t y1 = std::min(y0 + 1, H - 1);
        r.fy_ = static_cast<float>(py - y0);
        r.index0_ = map.index.data() + std::size_t{y0} * W;
        r.index1_ = map.index.data() + std::size_t{y1} * W;
        r.confidence0_ = map.confidence.data() + std::size_t{y0} * W;
        r.confidence1_ = map.confidence.data() + std::size_t{y1} * W;
        return r;
    }

    // The cells around normalised x and the weight of the right-hand one; the
    // same in every row of the map.
    struct Column {
        std::uint32_t x0;
        std::uint32_t x1;
        float fx;
    };

    Column column(double x) const {
        double px = half_width_ + x * h_ - 0.5;
        px = std::isnan(px) ? 0.0 : std::clamp(px, 0.0, last_x_);
        // px is now within [0, width − 1], where truncation is the floor.
        const auto x0 = static_cast<std::uint32_t>(px);
        return {x0, std::min(x0 + 1, width_ - 1), static_cast<float>(px - x0)};
    }

    float index_at(double x) const { return index_at(column(x)); }
    float confidence_at(double x) const { return confidence_at(column(x)); }

    // The same for a point's column, for callers that read both.
    float index_at(const Column& c) const {
        const float v00 = index0_[c.x0];
        const float v10 = index0_[c.x1];
        const float v01 = index1_[c.x0];
        const float v11 = index1_[c.x1];
        const float v = blend(c.fx, v00, v10, v01, v11);
        const float lo = std::min({v00, v10, v01, v11});
        const float hi = std::max({v00, v10, v01, v11});
        const float spread = hi - lo;
        if (!(spread > 2.0f)) {
            return v;
        }
        const float cmin = std::min({confidence0_[c.x0], confidence0_[c.x1], confidence1_[c.x0],
                                     confidence1_[c.x1]});
        return DepthMap::steepened(v, lo, spread, cmin);
    }

    float confidence_at(const Column& c) const {
        return blend(c.fx, confidence0_[c.x0], confidence0_[c.x1], confidence1_[c.x0],
                     confidence1_[c.x1]);
    }

private:
    // The same float operations in the same order as DepthMap::bilinear.
    float blend(float fx, float v00, float v10, float v01, float v11) const {
        const float top = v00 * (1.0f - fx) + v10 * fx;
        const float bottom = v01 * (1.0f - fx) + v11 * fx;
        return top * (1.0f - fy_) + bottom * fy_;
    }

    double h_ = 0.0;
    double half_width_ = 0.0;
    double last_x_ = 0.0;
    std::uint32_t width_ = 0;
    float fy_ = 0.0f;
    const float* index0_ = nullptr;
    const float* index1_ = nullptr;
    const float* confidence0_ = nullptr;
    const float* confidence1_ = nullptr;
};

}  // namespace quorel::core
