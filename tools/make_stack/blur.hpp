// Defocus blur with a radius that changes from pixel to pixel. Each pass is a
// box whose half-width is read at the output pixel (a gather), summed from
// 64-bit prefix sums so its cost does not grow with the radius; a fractional
// half-width r weighs the two samples just outside the whole part by its
// fraction, so the blur grows smoothly with depth. Two passes per axis make a
// tent, a closer stand-in for a lens's disc than one box. Edges repeat the
// outermost sample.
#pragma once

#include <cstdint>
#include <span>

namespace quorel::make_stack {

// An interleaved image of `channels` floats per pixel, row by row.
struct FloatPlane {
    std::span<float> samples;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 3;
};

// The box half-width whose two passes per axis have the variance of a uniform
// disc of this circle-of-confusion radius (R²/4 per axis, so R²/8 per pass).
// A half-width of 0 leaves a pixel as it is.
float box_half_width(double coc_radius);

// One horizontal pass over row y; `half_widths` holds one value per pixel of the plane.
void box_row(FloatPlane plane, std::span<const float> half_widths, std::uint32_t y);
// One vertical pass over columns [x0, x1).
void box_columns(FloatPlane plane, std::span<const float> half_widths, std::uint32_t x0, std::uint32_t x1);

// Two passes per axis (rows, columns, rows, columns), each in parallel.
void defocus(FloatPlane plane, std::span<const float> half_widths);

}  // namespace quorel::make_stack
