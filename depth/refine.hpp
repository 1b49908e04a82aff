// Depth-map refinement: turns the raw peak positions, reliable only where the
// scene has texture, into a finished map. It removes isolated outliers,
// optionally pulls confident cells to the nearest surface around them,
// fills low-confidence areas by a confidence-weighted local linear fit of
// depth on image brightness (the guide), smooths what was guessed and removes
// outliers again.
//
// Every array is a W × H grid of 32-bit floats in row-major cell order (cell
// (x, y) at y·W + x); depths are fractional frame indices, confidences lie in
// 0 … 1, and a cell is confident when its confidence is at least 0.5.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/depth.hpp"
#include "core/memory.hpp"

namespace quorel::depth {

// The total order of 32-bit floats (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN)
// as the signed order of integer keys: a strict weak order even with NaNs, so
// quantiles taken in it never misbehave, and selecting among keys is plain
// integer work. The mapping is its own inverse.
struct TotalOrder {
    static std::int32_t key(float v) {
        const auto bits = std::bit_cast<std::int32_t>(v);
        return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    }
    static float value(std::int32_t key) {
        return std::bit_cast<float>(
            key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
    }
    bool operator()(float a, float b) const { return key(a) < key(b); }
};
inline constexpr TotalOrder total_less{};

// The k-th smallest of the keys (k < keys.size()): the value std::nth_element
// would put at k. The keys may be reordered.
std::int32_t kth_smallest(std::span<std::int32_t> keys, std::size_t k);

// The brightness (about 0–1) of a frame at an output-normalised point; called
// concurrently from the worker pool, for every frame index 0 … n − 1.
using Guide = std::function<float(std::size_t frame, double x, double y)>;

// A summed-area table of a W × H grid, in 64-bit sums.
struct SummedArea {
    // (W + 1) × (H + 1) entries, row length W + 1; entry (i, j) is the sum of
    // the cells with x < i and y < j, so row 0 and column 0 are zero.
    std::vector<double> sums;
    std::size_t width = 0;
    std::size_t height = 0;

    // The table of value(i) over cells i = y·W + x, built row by row: entry
    // (x + 1, y + 1) = entry (x + 1, y) + the running sum of row y up to x.
    template <class Value>
    static SummedArea build(std::size_t width, std::size_t height, Value value);

    // The table of a grid whose rows' running sums running_sums(y, row) writes
    // into entries 1 … W of table row y + 1; it is called for rows side by side.
    static SummedArea from_rows(std::size_t width, std::size_t height,
                                const std::function<void(std::size_t, double*)>& running_sums);

    // The sum over the window [x − r, x + r] × [y − r, y + r] clipped to the grid.
    double sum(std::size_t x, std::size_t y, std::size_t r) const;
};

// 5 × 5 median filter of outliers: a value more than 2 away from the median of
// its window (clipped to the grid, the cell included) becomes that median.
std::vector<float> despike(std::span<const float> values, std::size_t W, std::size_t H);

// Per cell (1 or 0): a confident cell whose neighbours value lies within 1 of
// at least a third of the confident cells of its 5 × 5 window.
std::vector<std::uint8_t> surface_cells(std::span<const float> confidence,
                                        std::span<const float> neighbours, std::size_t W,
                                        std::size_t H);

// Moves every confident cell to the nearest surface value of its 3 × 3 window
// (nearest: lowest frame index when near_first, else highest) when that lies
// more than 2 frames from its own value.
std::vector<float> favour_near(std::span<const float> own, std::span<const float> neighbours,
                               std::span<const float> confidence, std::size_t W, std::size_t H,
                               bool near_first);

// Predicts each cell's depth from its guide value by a confidence-weighted
// linear fit over the smallest window (radius 3, 12, 48 or 192 cells) whose
// weights sum to at least 2, and blends prediction and measurement by
// confidence (0.5 and below: pure prediction, 1: measurement kept). Cells whose
// depth or guide is not finite, or whose confidence is not a number, carry no
// weight; such a depth is replaced by the prediction where there is one.
std::vector<float> fill_featureless(std::span<const float> depth, std::span<const float> confidence,
                                    std::span<const float> guides, std::size_t W, std::size_t H);

// Blends each less than fully confident cell towards the mean depth of its
// 13 × 13 window (clipped to the grid) by its lack of confidence. Depths that
// are not finite are left out of the means.
std::vector<float> smooth_guesses(std::span<const float> depth, std::span<const float> confidence,
                                  std::size_t W, std::size_t H);

// The refinement's inputs, shared by the plain and the favoured run and never
// changed by either.
struct RefineInputs {
    std::span<const float> raw;         // despiked peak positions (frame indices)
    std::span<const float> confidence;  // after the wide-peak correction
    std::uint32_t width = 0;            // cells
    std::uint32_t height = 0;           // cells
    std::size_t frames = 0;             // n, at least 1
    bool near_first = true;             // lower frame indices are nearer the camera
    const Guide& guide;                 // frame brightness
};

// The whole refinement, with the near-surface preference when favour is set;
// the map carries a copy of the confidences.
core::DepthMap refine(const RefineInputs& inputs, bool favour);

template <class Value>
SummedArea SummedArea::build(std::size_t width, std::size_t height, Value value) {
    return from_rows(width, height, [&](std::size_t y, double* row) {
        double running = 0.0;
        for (std::size_t x = 0; x < width; ++x) {
            running += static_cast<double>(value(y * width + x));
            row[x + 1] = running;
        }
    });
}

}  // namespace quorel::depth
