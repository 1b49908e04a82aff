/*
 * Converts between pixel and normalised coordinates, all scaled by h, half the longer side.
 */
#include "core/geometry.hpp"

#include <algorithm>

namespace quorel::core {

double ImageGeometry::half_extent() const {
    return std::max(width, height) * 0.5;
}

Vec2 ImageGeometry::pixel_center(std::uint32_t px, std::uint32_t py) const {
    const double h = half_extent();
    // Centres sit half a pixel in: for width 4 and height 2, h = 2 and pixel (0, 0) maps to ((0.5
    // − 2) / 2, (0.5 − 1) / 2) = (−0.75, −0.25).
    return {(px + 0.5 - width * 0.5) / h, (py + 0.5 - height * 0.5) / h};
}

Vec2 ImageGeometry::to_normalized(double x, double y) const {
    const double h = half_extent();
    return {(x - width * 0.5) / h, (y - height * 0.5) / h};
}

Vec2 ImageGeometry::from_normalized(double nx, double ny) const {
    const double h = half_extent();
    return {width * 0.5 + nx * h, height * 0.5 + ny * h};
}

Vec2 ImageGeometry::normalized_extent() const {
    const double h = half_extent();
    return {width * 0.5 / h, height * 0.5 / h};
}

}  // namespace quorel::core
