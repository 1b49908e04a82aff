// A depth map that says exactly what a focus point must read: 200 × 150 cells
// (unit 100 cells), frame 0 everywhere except a 9 × 9 patch around each mark,
// where every cell says the mark's frame position with full confidence. A
// radius-3 pick on a mark reads only its own patch.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/depth.hpp"
#include "core/geometry.hpp"

namespace quorel::fixtures {

struct DepthMark {
    core::Vec2 at;  // normalised
    float index;    // fractional frame position
};

inline core::DepthMap painted_depth_map(const std::vector<DepthMark>& marks) {
    const std::uint32_t w = 200;
    const std::uint32_t h = 150;
    std::vector<float> index(std::size_t{w} * h, 0.0f);
    for (const DepthMark& m : marks) {
        const auto cx = static_cast<std::ptrdiff_t>(std::floor(w / 2.0 + m.at.x * 100.0));
        const auto cy = static_cast<std::ptrdiff_t>(std::floor(h / 2.0 + m.at.y * 100.0));
        for (std::ptrdiff_t y = cy - 4; y <= cy + 4; ++y) {
            for (std::ptrdiff_t x = cx - 4; x <= cx + 4; ++x) {
                index[static_cast<std::size_t>(y * w + x)] = m.index;
            }
        }
    }
    return core::DepthMap::make(w, h, std::move(index), std::vector<float>(std::size_t{w} * h, 1.0f));
}

}  // namespace quorel::fixtures
