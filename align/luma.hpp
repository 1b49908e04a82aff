// Luminance images and pyramids: every decoded frame is reduced once to a
// small 16-bit luma image by averaging whole g × g blocks (never by
// interpolation), and alignment works on coarse-to-fine pyramids built from it.
// All grids of one frame share the normalised coordinates of ImageGeometry.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.hpp"

namespace quorel::align {

// The block factor g shared by every reduction of a W × H frame to a grid
// whose longer side is at most max_side cells (0 acts as 1):
// g = min(⌈max(W, H) / max_side⌉, max(min(W, H), 1)), 1 for an empty frame.
// The grid has ⌊W/g⌋ × ⌊H/g⌋ whole cells; the last W mod g columns and
// H mod g rows are not part of any cell.
std::uint32_t block_factor(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// Per frame, luma (R + 2G + B)/4 averaged over whole g × g blocks, 0–65535.
struct LumaImage {
    std::vector<std::uint16_t> data;  // width × height samples, row by row
    std::uint32_t width = 0;          // cells (⌊W/g⌋)
    std::uint32_t height = 0;         // cells (⌊H/g⌋)

    // The sample (scaled to 0–1) of the pixel that contains the normalised
    // point, without a half-pixel shift; points outside read the nearest edge
    // pixel. An image without samples reads 0.
    float at_normalized(double x, double y) const;

    friend bool operator==(const LumaImage&, const LumaImage&) = default;
};

// The frame's LumaImage for a longest side of max_side cells. A frame of width
// or height 0 gives an image without samples (its size still ⌊W/g⌋ × ⌊H/g⌋).
LumaImage luminance(const core::RgbImage16& image, std::uint32_t max_side);

// One pyramid level; also the ImageGeometry of its own normalised coordinates.
struct Level {
    std::vector<float> luma;  // brightness 0–1, row by row
    std::vector<float>
        grad_x;  // central differences × 0.5, 0 on the border; empty without gradients
    std::vector<float> grad_y;
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0;
};

// Level 0 of a pyramid: the samples scaled to 0–1 (s / 65535) and blurred by
// the separable [1 4 6 4 1]/16 kernel, horizontally then vertically, edge
// pixels repeated; each tap sum runs from the first (left/top) tap to the last.
std::vector<float> binomial_blur(const LumaImage& image);
// The same, into `storage`'s room when it suffices (its values are overwritten).
std::vector<float> binomial_blur(const LumaImage& image, std::vector<float> storage);

// The image's levels, finest first: level 0 is the blurred image, every further
// level the 2 × 2 mean of the one before, at most 7 levels, none with a side
// below 48 pixels after the first.
std::vector<Level> pyramid(const LumaImage& image, bool with_gradients);
// The same, reusing the buffers of an earlier pyramid (`storage`, finest
// first), so that a stack's pyramids after the first two are neither
// allocated nor cleared again.
std::vector<Level> pyramid(const LumaImage& image, bool with_gradients, std::vector<Level> storage);

}  // namespace quorel::align
