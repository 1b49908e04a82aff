/*
 * Fits a similarity plus brightness gain and offset between two pyramid levels by robust
 * Gauss-Newton, coarsest level first, with each level's final parameters starting the next finer
 * one. align_levels runs the iterations: each step calls accumulate, which builds SampledColumns
 * for the current parameters and reduces accumulate_row over blocks of sampled rows into one Sums.
 * Each row gathers its samples in RowSums lanes, either four columns at a time or one by one.
 * solve turns the mirrored normal equations into a step. A level ends on convergence, too few
 * samples, a failed pivot, a non-finite update or 40 iterations.
 */
#include "align/pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/assert.hpp"
#include "core/target.hpp"

namespace quorel::align {

namespace {

// A step with fewer samples in the first level's interior ends the level without being counted.
constexpr std::size_t kMinSamples = 64;
constexpr int kMaxIterations = 40;
// Compared with the largest change of a, b, tx or ty times c; e.g. on a 200 × 150 level c = 150,
// so a change of 1e-5 gives 0.0015 and stops the level.
constexpr double kConverged = 0.002;
constexpr double kSmallestPivot = 1e-12;
// Grain of the deterministic reduce: ranges are split down to this size whatever the number of
// threads.
constexpr std::uint32_t kRowsPerTask = 8;

// Normalised coordinates divide by half the longer side, so that side spans −1 to 1; 640 × 480
// gives 320.
double half_extent(const Level& level) {
    return std::max(level.width, level.height) * 0.5;
}

// Two or four doubles handled lane by lane, each lane with IEEE arithmetic of its own.
using DoublePair = double __attribute__((vector_size(16)));
using DoubleQuad = double __attribute__((vector_size(32)));

bool all_finite(const Params& p) {
    for (const double v : p) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The lower triangles are added too, but stay 0 since only i ≤ j is ever filled.
Sums Sums::add(const Sums& first, const Sums& second) {
    Sums sum;
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
            sum.jtj[i][j] = first.jtj[i][j] + second.jtj[i][j];
        }
        sum.jtr[i] = first.jtr[i] + second.jtr[i];
    }
    sum.squared = first.squared + second.squared;
    sum.count = first.count + second.count;
    return sum;
}

// The products bake in a and b, so the columns are only valid for the params they were made with;
// accumulate remakes them on every call.
SampledColumns SampledColumns::make(const Level& second, const Params& params, std::uint32_t step) {
    SampledColumns c;
    const double w2 = second.width;
    const double h2 = half_extent(second);
    for (std::uint32_t x = 0; x < second.width; x += step) {
        // Pixel centres: width 4, step 1 gives h2 = 2 and x = 0 → (0.5 − 2) / 2 = −0.75.
        const double xn = (x + 0.5 - w2 * 0.5) / h2;
        c.xn.push_back(xn);
        c.a_xn.push_back(params[0] * xn);
        c.b_xn.push_back(params[1] * xn);
    }
    return c;
}

namespace {

// A row's sums in pairs of lanes, each lane one running sum of its own that
// takes the same products in the same order as a scalar sum would; the pairs
// only halve the adds and keep the sums in registers. Row i of the matrix is
// held from column i rounded down to even: the lane left of the diagonal in
// rows 1, 3 and 5 is computed and dropped.
struct RowSums {
    // mRC holds row R at columns C and C + 1; lane 0 of m10, m32 and m54 is the dropped
    // left-of-diagonal entry. Jacobian order is a, b, tx, ty, gain, offset.
    DoublePair m00{}, m02{}, m04{}, m10{}, m12{}, m14{}, m22{}, m24{}, m32{}, m34{}, m44{}, m54{};
    DoublePair r01{}, r23{}, r45{};
    // Lane 0 is Σ r², lane 1 the sample count.
    DoublePair squared_count{};

    // One sample, with the first four entries of its Jacobian.
    [[gnu::always_inline]] void add(const DoublePair& j01, const DoublePair& j23,
                                    double intensity, double weight, double r) {
        // The model's derivatives with respect to gain and offset are the sampled intensity and 1.
        const DoublePair j45{intensity, 1.0};
        const DoublePair w01 = weight * j01;
        const DoublePair w23 = weight * j23;
        const DoublePair w45 = weight * j45;
        // Broadcasts one weighted Jacobian entry so one multiply yields two neighbouring matrix
        // entries of its row.
        const auto lane = [](const DoublePair& v, int k) { return DoublePair{v[k], v[k]}; };
        m00 += lane(w01, 0) * j01;
        m02 += lane(w01, 0) * j23;
        m04 += lane(w01, 0) * j45;
        m10 += lane(w01, 1) * j01;
        m12 += lane(w01, 1) * j23;
        m14 += lane(w01, 1) * j45;
        m22 += lane(w23, 0) * j23;
        m24 += lane(w23, 0) * j45;
        m32 += lane(w23, 1) * j23;
        m34 += lane(w23, 1) * j45;
        m44 += lane(w45, 0) * j45;
        m54 += lane(w45, 1) * j45;
        const DoublePair rr{r, r};
        r01 += w01 * rr;
        r23 += w23 * rr;
        r45 += w45 * rr;
        // Residual and count take no weight, so the RMS residual ignores the Huber weighting.
        squared_count += DoublePair{r * r, 1.0};
    }

    // Only the upper triangle is written; the dropped lanes are read by index 1 alone.
    Sums sums() const {
        Sums s;
        const auto put = [&](std::size_t row, std::size_t column, const DoublePair& v) {
            s.jtj[row][column] = v[0];
            s.jtj[row][column + 1] = v[1];
        };
        put(0, 0, m00);
        put(0, 2, m02);
        put(0, 4, m04);
        s.jtj[1][1] = m10[1];
        put(1, 2, m12);
        put(1, 4, m14);
        put(2, 2, m22);
        put(2, 4, m24);
        s.jtj[3][3] = m32[1];
        put(3, 4, m34);
        put(4, 4, m44);
        s.jtj[5][5] = m54[1];
        s.jtr = {r01[0], r01[1], r23[0], r23[1], r45[0], r45[1]};
        s.squared = squared_count[0];
        s.count = squared_count[1];
        return s;
    }
};

using FloatQuad = float __attribute__((vector_size(16)));
using IntQuad = std::int32_t __attribute__((vector_size(16)));
using MaskQuad = std::int64_t __attribute__((vector_size(32)));

// Four doubles read from anywhere a double may lie.
using UnalignedQuad = double __attribute__((vector_size(32), aligned(8), may_alias));

// Offsets 0, 1, stride and stride + 1 fetch the four bilinear corners of each lane's top-left
// index.
[[gnu::always_inline]] inline FloatQuad gather(const std::vector<float>& p, const IntQuad& at,
                                               std::int32_t offset) {
    return FloatQuad{p[static_cast<std::size_t>(at[0] + offset)],
                     p[static_cast<std::size_t>(at[1] + offset)],
                     p[static_cast<std::size_t>(at[2] + offset)],
                     p[static_cast<std::size_t>(at[3] + offset)]};
}

}  // namespace

// For each sampled column, maps the second level's pixel through the similarity into the first
// level, samples luma and gradients bilinearly there, forms r = gain·I + offset − target with its
// Huber weight and Jacobian, and adds them to one RowSums.
QUOREL_CLONED_FOR_NEWER_X86
Sums accumulate_row(const Level& first, const Level& second, const Params& params, double threshold,
                    std::uint32_t step, std::uint32_t y, const SampledColumns& columns) {
    const auto [a, b, tx, ty, gain, offset] = params;
    const double w1 = first.width;
    const double hgt1 = first.height;
    const double h1 = half_extent(first);
    const double h2 = half_extent(second);
    const std::size_t stride = first.width;
    const double yn = (y + 0.5 - second.height * 0.5) / h2;
    const double b_yn = b * yn;
    const double a_yn = a * yn;
    const float* target = second.luma.data() + std::size_t{y} * second.width;
    RowSums sums;
    const auto one = [&](std::size_t j) {
        const std::size_t x = j * step;
        const double xn = columns.xn[j];
        // With a = 1, b = tx = ty = 0 and equal sizes this reduces to px = x, the same pixel; the
        // − 0.5 returns from centre-based normalised coordinates to sample indices.
        const double px = (columns.a_xn[j] - b_yn + tx) * h1 + w1 * 0.5 - 0.5;
        const double py = (columns.b_xn[j] + a_yn + ty) * h1 + hgt1 * 0.5 - 0.5;
        // Keeps x0 + 1 and y0 + 1 in range and stays off the one-pixel border where gradients are
        // 0; the negated form also rejects NaN.
        if (!(px >= 1.0 && px < w1 - 2.0 && py >= 1.0 && py < hgt1 - 2.0)) {
            return;
        }
        const double x0 = std::floor(px);
        const double y0 = std::floor(py);
        const float fx = static_cast<float>(px - x0);
        const float fy = static_cast<float>(py - y0);
        const std::size_t i00 =
            static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0);
        const std::size_t i01 = i00 + stride;
        auto bilinear = [&](const std::vector<float>& p) {
            return (p[i01 + 1] * fx + p[i01] * (1.0f - fx)) * fy +
                   (p[i00 + 1] * fx + p[i00] * (1.0f - fx)) * (1.0f - fy);
        };
        const float intensity = bilinear(first.luma);
        const float gx = bilinear(first.grad_x);
        const float gy = bilinear(first.grad_y);

        const double r = gain * intensity + offset - target[x];
        const double magnitude = std::abs(r);
        // Huber weight: with threshold 0.03 a residual of 0.06 gets 0.5; an infinite threshold
        // gives 1 to every sample.
        const double weight = threshold >= magnitude ? 1.0 : threshold / magnitude;
        // Gradients are per pixel; h1 turns them per normalised unit and gain scales them as it
        // scales first.
        const double gxn = gain * h1 * gx;
        const double gyn = gain * h1 * gy;
        // J_a = xn·gx + yn·gy and J_b = xn·gy − yn·gx follow from differentiating (a·xn − b·yn,
        // b·xn + a·yn).
        sums.add(DoublePair{xn * gxn + yn * gyn, xn * gyn - yn * gxn}, DoublePair{gxn, gyn},
                 intensity, weight, r);
    };
    // Four samples at a time, lane by lane through the very operations one
    // sample goes through above; a group with a sample outside the first
    // level's interior takes them one by one. Indices into the first level
    // are taken in 32 bits there.
    const std::size_t n = columns.xn.size();
    const auto stride32 = static_cast<std::int32_t>(stride);
    // The four-wide path needs the platform's wide vectors and 32-bit indices into the first
    // level.
    const bool grouped =
        core::has_wide_vectors() && first.luma.size() <= std::size_t{INT32_MAX};
    std::size_t j = 0;
    for (; grouped && j + 4 <= n; j += 4) {
        const auto at = [j](const std::vector<double>& v) {
            return reinterpret_cast<const UnalignedQuad*>(v.data() + j);
        };
        const DoubleQuad xn = *at(columns.xn);
        const DoubleQuad px = (*at(columns.a_xn) - b_yn + tx) * h1 + w1 * 0.5 - 0.5;
        const DoubleQuad py = (*at(columns.b_xn) + a_yn + ty) * h1 + hgt1 * 0.5 - 0.5;
        const MaskQuad inside = (px >= 1.0) & (px < w1 - 2.0) & (py >= 1.0) & (py < hgt1 - 2.0);
        // One lane outside sends the whole group through one, which skips just the outside
        // samples.
        if (!(inside[0] && inside[1] && inside[2] && inside[3])) {
            for (std::size_t k = j; k < j + 4; ++k) {
                one(k);
            }
            continue;
        }
        const DoubleQuad x0{std::floor(px[0]), std::floor(px[1]), std::floor(px[2]),
                            std::floor(px[3])};
        const DoubleQuad y0{std::floor(py[0]), std::floor(py[1]), std::floor(py[2]),
                            std::floor(py[3])};
        const FloatQuad fx = __builtin_convertvector(px - x0, FloatQuad);
        const FloatQuad fy = __builtin_convertvector(py - y0, FloatQuad);
        const IntQuad i00 = __builtin_convertvector(y0, IntQuad) * stride32 +
                            __builtin_convertvector(x0, IntQuad);
        const auto bilinear = [&](const std::vector<float>& p) {
            const FloatQuad next_row = gather(p, i00, stride32 + 1) * fx +
                                       gather(p, i00, stride32) * (1.0f - fx);
            const FloatQuad this_row = gather(p, i00, 1) * fx + gather(p, i00, 0) * (1.0f - fx);
            return next_row * fy + this_row * (1.0f - fy);
        };
        const DoubleQuad intensity = __builtin_convertvector(bilinear(first.luma), DoubleQuad);
        const DoubleQuad gx = __builtin_convertvector(bilinear(first.grad_x), DoubleQuad);
        const DoubleQuad gy = __builtin_convertvector(bilinear(first.grad_y), DoubleQuad);
        const float* t = target + j * step;
        // Targets of columns (j + k)·step, read from the sampled row.
        const DoubleQuad seen{t[0], t[step], t[2 * step], t[3 * step]};

        const DoubleQuad r = gain * intensity + offset - seen;
        const DoubleQuad magnitude{std::abs(r[0]), std::abs(r[1]), std::abs(r[2]),
                                   std::abs(r[3])};
        const DoubleQuad weight = threshold >= magnitude ? 1.0 : threshold / magnitude;
        const DoubleQuad gxn = gain * h1 * gx;
        const DoubleQuad gyn = gain * h1 * gy;
        const DoubleQuad j0 = xn * gxn + yn * gyn;
        const DoubleQuad j1 = xn * gyn - yn * gxn;
#pragma GCC unroll 4
        // Lanes are added in column order so the sums match the one-by-one path.
        for (int k = 0; k < 4; ++k) {
            sums.add(DoublePair{j0[k], j1[k]}, DoublePair{gxn[k], gyn[k]}, intensity[k], weight[k],
                     r[k]);
        }
    }
    // The n mod 4 leftover columns, or every column when grouping is off.
    for (; j < n; ++j) {
        one(j);
    }
    return sums.sums();
}

Sums accumulate(const Level& first, const Level& second, const Params& params, double threshold,
                std::uint32_t step) {
    QUOREL_ASSERT(
        first.grad_x.size() == first.luma.size() && first.grad_y.size() == first.luma.size(),
        "pair alignment needs the gradients of the first level");
    // Rounded up: height 7 with step 2 samples rows 0, 2, 4 and 6.
    const std::uint32_t rows = (second.height + step - 1) / step;
    const SampledColumns columns = SampledColumns::make(second, params, step);
    // A fixed split keeps the combination order, and so the result, the same
    // from run to run and for any number of threads.
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::uint32_t>(0, rows, kRowsPerTask), Sums::zero(),
        [&](const tbb::blocked_range<std::uint32_t>& range, Sums running) {
            for (std::uint32_t k = range.begin(); k != range.end(); ++k) {
                // Each task folds its rows in ascending order, so the per-range sums are
                // reproducible.
                running = Sums::add(
                    running,
                    accumulate_row(first, second, params, threshold, step, k * step, columns));
            }
            return running;
        },
        Sums::add);
}

std::optional<std::array<double, 6>> solve(std::array<std::array<double, 6>, 6> m,
                                           std::array<double, 6> v) {
    for (std::size_t i = 0; i < 6; ++i) {
        std::size_t pivot = i;
        double largest = std::abs(m[i][i]);
        for (std::size_t row = i + 1; row < 6; ++row) {
            // ≥ lets a later row of equal magnitude take the pivot.
            if (std::abs(m[row][i]) >= largest) {
                largest = std::abs(m[row][i]);
                pivot = row;
            }
        }
        // The largest magnitude in the column is below the limit, so the matrix is treated as
        // singular.
        if (std::abs(m[pivot][i]) < kSmallestPivot) {
            return std::nullopt;
        }
        std::swap(m[i], m[pivot]);
        std::swap(v[i], v[pivot]);
        for (std::size_t j = i + 1; j < 6; ++j) {
            const double f = m[j][i] / m[i][i];
            m[j][i] -= f * m[i][i];
            for (std::size_t k = i + 1; k < 6; ++k) {
                m[j][k] -= f * m[i][k];
            }
            v[j] -= f * v[i];
        }
    }
    std::array<double, 6> delta{};
    // Back substitution from the last row up, using the upper triangle left by elimination.
    for (std::size_t k = 6; k-- > 0;) {
        double known = 0.0;
        for (std::size_t j = k + 1; j < 6; ++j) {
            known += m[k][j] * delta[j];
        }
        delta[k] = (v[k] - known) / m[k][k];
    }
    return delta;
}

PairAlignment align_pair(const LumaImage& first, const LumaImage& second) {
    // Only the first pyramid is built with gradients; the second is read for luma only.
    return align_levels(pyramid(first, true), pyramid(second, false));
}

PairAlignment align_levels(std::span<const Level> sampled, std::span<const Level> matched) {
    const std::size_t levels = std::min(sampled.size(), matched.size());
    // Identity similarity, unit gain, zero offset.
    Params params{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    double residual = 0.0;
    std::vector<int> iterations;
    // Index levels − 1 is the coarsest; the loop walks down to 0.
    for (std::size_t k = levels; k-- > 0;) {
        const Level& one = sampled[k];
        const Level& two = matched[k];
        // More than a million pixels samples every other row and column: 1200 × 900 gives step 2,
        // 1000 × 1000 step 1.
        const std::uint32_t step = std::uint64_t{two.width} * two.height >= 1000001 ? 2 : 1;
        const double c = std::max(two.width, two.height) * 0.5 * 1.5;
        // The first step of each level is plain least squares; later steps use 1.5 × the RMS
        // residual.
        double threshold = std::numeric_limits<double>::infinity();
        int& counted = iterations.emplace_back(0);
        while (counted < kMaxIterations) {
            const Sums sums = accumulate(one, two, params, threshold, step);
            // The residual keeps the value of the last step that had enough samples.
            if (sums.count < kMinSamples) {
                break;
            }
            ++counted;
            residual = std::sqrt(sums.squared / sums.count);
            threshold = 1.5 * residual;
            auto m = sums.jtj;
            std::array<double, 6> v{};
            for (std::size_t i = 0; i < 6; ++i) {
                // solve needs both triangles, so the accumulated upper one is mirrored.
                for (std::size_t j = 0; j < i; ++j) {
                    m[i][j] = m[j][i];
                }
                // The step solves JᵀWJ·δ = −JᵀWr.
                v[i] = -sums.jtr[i];
            }
            const auto delta = solve(m, v);
            if (!delta) {
                break;
            }
            Params next = params;
            for (std::size_t i = 0; i < 6; ++i) {
                next[i] += (*delta)[i];
            }
            // A degenerate solve can pass the pivot test and still yield
            // non-finite steps; the level stops on the last finite parameters
            // so no NaN reaches the finer levels or the result.
            if (!all_finite(next)) {
                break;
            }
            params = next;
            // Gain and offset take no part in the convergence test.
            const double moved = std::max({std::abs((*delta)[0]), std::abs((*delta)[1]),
                                           std::abs((*delta)[2]), std::abs((*delta)[3])});
            if (moved * c < kConverged) {
                break;
            }
        }
    }
    // Gain and offset are dropped from the result.
    return {core::Similarity{params[0], params[1], params[2], params[3]}, residual,
            std::move(iterations)};
}

}  // namespace quorel::align
