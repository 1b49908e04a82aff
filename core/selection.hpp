// The two small decisions that turn a fractional frame position into frames:
// which pair of frames to blend, and where a depth map may pull a pixel
// within the extra-depth band around the focus plane.
#pragma once

#include <cstddef>

namespace quorel::core {

struct BlendPair {
    std::size_t lower = 0;
    std::size_t upper = 0;
    float weight = 0.0f;  // share of the upper frame
    friend bool operator==(const BlendPair&, const BlendPair&) = default;
};

// The frames around fractional position `index` of a `count`-frame stack.
BlendPair blend_pair(double index, std::size_t count);

// The frame position to show: the plane's `index`, or, when a depth map takes
// part (`limited`) and the band `range` is positive, the map's `target` held to
// within `range` frames of it; always held to the stack.
double selection_index(double index, bool limited, double target, double range, std::size_t count);

}  // namespace quorel::core
