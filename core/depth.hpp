// The depth map: per analysis-grid cell the fractional frame position at which
// that part of the scene is sharpest and how certain that is. Cell (cx, cy)
// centres on ImageGeometry{width, height}.pixel_center(cx, cy), so the map is
// read at any resolution through normalised coordinates.
#pragma once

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
};

}  // namespace quorel::core
