// A 2-D similarity of normalised coordinates: rotation and uniform scaling by
// the complex factor a + i·b, then a shift (tx, ty).
#pragma once

#include <cmath>

#include "core/geometry.hpp"

namespace quorel::core {

struct Similarity {
    double a = 1.0;
    double b = 0.0;
    double tx = 0.0;
    double ty = 0.0;

    static constexpr Similarity identity() { return {}; }

    double scale() const { return std::hypot(a, b); }

    // (a·x − b·y + tx, b·x + a·y + ty)
    Vec2 apply(double x, double y) const { return {a * x - b * y + tx, b * x + a * y + ty}; }

    friend bool operator==(const Similarity&, const Similarity&) = default;
};

}  // namespace quorel::core
