// Pair alignment: a robust Gauss-Newton fit, coarse to fine over two luma
// pyramids, of the similarity that carries the second image onto the first,
// together with a brightness gain and offset that absorb exposure changes and
// are then dropped. All levels share normalised coordinates, so the parameters
// of a coarse level start the next finer one unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/luma.hpp"
#include "core/transform.hpp"

namespace quorel::align {

// The normal equations of one Gauss-Newton step over six parameters
// (a, b, tx, ty, gain, offset).
struct Sums {
    // Σ w·Jᵢ·Jⱼ; only i ≤ j is accumulated, the lower triangle stays 0.
    std::array<std::array<double, 6>, 6> jtj{};
    std::array<double, 6> jtr{};  // Σ w·Jᵢ·r
    double squared = 0.0;         // Σ r², unweighted
    double count = 0.0;           // samples taken

    static Sums zero() { return {}; }
    // Element by element.
    static Sums add(const Sums& first, const Sums& second);
};

// Parameters (a, b, tx, ty, gain, offset) of the model
// second(x, y) ≈ gain · first(a·x − b·y + tx, b·x + a·y + ty) + offset.
using Params = std::array<double, 6>;

// What every sampled row shares of its sampled columns 0, step, 2·step, … of
// the second level: each column's normalised x and its products with a and b,
// computed once per accumulation rather than once per sample.
struct SampledColumns {
    std::vector<double> xn;
    std::vector<double> a_xn;
    std::vector<double> b_xn;

    static SampledColumns make(const Level& second, const Params& params, std::uint32_t step);
};

// The sums of one sampled row y of the second level (columns 0, step, 2·step, …).
// threshold is the Huber threshold (+∞ for plain least squares).
Sums accumulate_row(const Level& first, const Level& second, const Params& params, double threshold,
                    std::uint32_t step, std::uint32_t y, const SampledColumns& columns);

// The sums over the sampled rows 0, step, 2·step, … of the second level; first
// must carry gradients.
Sums accumulate(const Level& first, const Level& second, const Params& params, double threshold,
                std::uint32_t step);

// Solves M·δ = v by Gaussian elimination with partial pivoting (ties go to the
// later row); nothing when a pivot's magnitude is below 1e-12. M must be full
// (both triangles).
std::optional<std::array<double, 6>> solve(std::array<std::array<double, 6>, 6> m,
                                           std::array<double, 6> v);

struct PairAlignment {
    // Maps the second image's normalised coordinates into the first's.
    core::Similarity transform;
    // Root-mean-square residual (0–1 brightness) of the last step that had at
    // least 64 samples, measured before its update; 0 when none had.
    double residual = 0.0;
    // Gauss-Newton steps counted on each level, coarsest first.
    std::vector<int> iterations;
};

PairAlignment align_pair(const LumaImage& first, const LumaImage& second);

// The same fit over pyramids already built: first's levels must carry
// gradients; of second's only the luma is read, so a frame's one pyramid with
// gradients can serve both of its pairs.
PairAlignment align_levels(std::span<const Level> first, std::span<const Level> second);

}  // namespace quorel::align
