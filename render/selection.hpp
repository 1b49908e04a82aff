// Per-pixel frame selection: for every output pixel, the fractional frame
// position to composite, from the focus plane, the extra-depth band and the
// depth map. The preview and the export take their positions from here alike.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/depth.hpp"
#include "core/focus.hpp"

namespace quorel::render {

// Built per render or export; refers to the stack's table and depth map
// without owning them, so both must outlive it.
struct SelectionParams {
    std::reference_wrapper<const core::FocusTable> focus;  // n positions, one per frame
    // The edit's focus plane: focus position base + slope_x·(x − centre_x) +
    // slope_y·(y − centre_y) at normalised (x, y).
    double centre_x = 0.0;
    double centre_y = 0.0;
    double base = 0.0;
    double slope_x = 0.0;
    double slope_y = 0.0;
    double band = 0.0;                      // extra depth, in frames; 0 = a pure plane
    const core::DepthMap* depth = nullptr;  // none when null

    // Writes into out[x], for every entry of out, the fractional frame position
    // (0 … n − 1) of pixel (x, y) of a width × height image; callers pass
    // `width` entries. Where the depth map holds no number the plane decides.
    void row(std::uint32_t width, std::uint32_t height, std::uint32_t y, std::span<float> out) const;
};

}  // namespace quorel::render
