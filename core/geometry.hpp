// Normalised image coordinates: origin at the grid's centre, unit half the
// longer side (h), x right and y down. Every grid that covers the same frame
// (full frame, proxy, analysis grid, output) names a scene point alike.
#pragma once

#include <cstdint>

namespace quorel::core {

// A point or offset; its units (pixels or normalised) are the caller's.
struct Vec2 {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct ImageGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // h = max(width, height) / 2, in pixels.
    double half_extent() const;
    // The normalised centre of pixel (px, py).
    Vec2 pixel_center(std::uint32_t px, std::uint32_t py) const;
    // Pixel units from the top-left corner (no half-pixel shift) to normalised.
    Vec2 to_normalized(double x, double y) const;
    // Normalised to pixel units from the top-left corner; inverse of to_normalized.
    Vec2 from_normalized(double nx, double ny) const;
    // The grid's normalised half-sizes: (1, H/W) landscape, (W/H, 1) portrait.
    Vec2 normalized_extent() const;
};

}  // namespace quorel::core
