/*
 * Checks pair alignment end to end and through its parts. align_pair must recover a known
 * similarity between a wave image and a transformed copy to a tenth of a pixel at the corners,
 * fold brightness changes into gain and offset, and return the identity for degenerate input. It
 * must also give bit-identical results on any thread count and stop each pyramid level at forty
 * steps. Below that, accumulate and accumulate_row are checked against sums rebuilt by hand from
 * the Huber-weighted Jacobian of the six parameters, and solve against a system with a known
 * solution. Levels come from pyramid, with true for the image that supplies intensities and
 * gradients and false for the observed one.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "align/pair.hpp"
#include "core/geometry.hpp"
#include "wave_image.hpp"

using namespace quorel::align;
using quorel::core::ImageGeometry;
using quorel::core::Similarity;

namespace {

// The largest distance, in pixels of the second image, between where the two
// transforms carry the second image's corners.
double corner_error(const Similarity& found, const Similarity& truth, std::uint32_t w,
                    std::uint32_t h) {
    // Corners lie at ± normalized_extent in normalised units; the distance between the two mapped
    // corners is turned into pixels by multiplying by half_extent.
    const ImageGeometry geometry{w, h};
    const double half = geometry.half_extent();
    const auto e = geometry.normalized_extent();
    double worst = 0.0;
    for (const double sx : {-1.0, 1.0}) {
        for (const double sy : {-1.0, 1.0}) {
            const auto a = found.apply(sx * e.x, sy * e.y);
            const auto b = truth.apply(sx * e.x, sy * e.y);
            worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y) * half);
        }
    }
    return worst;
}

// Setting a = scale·cos θ and b = scale·sin θ gives a similarity that scales by scale and turns by
// θ; for example, scale 1.02 at 0° gives a = 1.02 and b = 0.
Similarity scaled_rotated(double scale, double degrees, double tx, double ty) {
    const double r = degrees * M_PI / 180.0;
    return {scale * std::cos(r), scale * std::sin(r), tx, ty};
}

}  // namespace

// Each row's second image is the first seen through that row's truth, and the fit must undo it.
TEST(AlignPair, RecoversShiftScaleAndRotationWithinATenthOfAPixel) {
    const std::uint32_t w = 400, h = 300;
    // Normalised x is (x + 0.5 − 200) / 200 on a 400-wide image, so 200 pixels make one unit and a
    // shift of 3 px is 0.015.
    const double px = 1.0 / 200.0;  // one pixel of level 0 in normalised units
    struct Row {
        const char* name;
        Similarity truth;
    };
    const Row rows[] = {
        {"shift", {1.0, 0.0, 3.0 * px, -2.0 * px}},
        {"scale up 2 %", scaled_rotated(1.02, 0.0, 0.0, 0.0)},
        {"scale down 1.5 %", scaled_rotated(0.985, 0.0, 0.0, 0.0)},
        {"rotation 0.5°", scaled_rotated(1.0, 0.5, 0.0, 0.0)},
        {"all at once", scaled_rotated(1.012, -0.3, -1.5 * px, 2.5 * px)},
    };
    // Built once and compared against every row's transformed copy.
    const LumaImage first = wave_image(w, h, Similarity::identity());
    for (const Row& r : rows) {
        const PairAlignment found = align_pair(first, wave_image(w, h, r.truth));
        // corner_error reports pixels, so this bounds the worst corner at 0.1 pixel; the
        // brightness residual the fit leaves must also stay under 0.01.
        EXPECT_LT(corner_error(found.transform, r.truth, w, h), 0.1) << r.name;
        EXPECT_LT(found.residual, 0.01) << r.name;
    }
}

TEST(AlignPair, ASceneMovedRightComesBackAsANegativeShift) {
    // second(x) = first(x − d): the transform carries the second image's
    // points back onto the first's, so tx ≈ −d / h.
    const std::uint32_t w = 400, h = 300;
    const double d = 4.0;
    const LumaImage first = wave_image(w, h, Similarity::identity());
    // With tx = −d/200, each pixel shows the texture from d pixels to its left, so the scene
    // appears moved right by d.
    const LumaImage second = wave_image(w, h, {1.0, 0.0, -d / 200.0, 0.0});
    const Similarity found = align_pair(first, second).transform;
    // Multiplying by 200 turns normalised units back into pixels on this 400 × 300 image.
    EXPECT_NEAR(found.tx * 200.0, -d, 0.05);
    EXPECT_NEAR(found.ty * 200.0, 0.0, 0.05);
    // A pure shift must leave a and b at the identity's 1 and 0.
    EXPECT_NEAR(found.a, 1.0, 1e-4);
    EXPECT_NEAR(found.b, 0.0, 1e-4);
}

// Each row scales the second image's brightness by k and adds m; the geometry must still come back
// within a hundredth of a pixel of the identity, so gain and offset have to take up the change
// instead of the transform.
TEST(AlignPair, BrightnessChangesAreAbsorbedByGainAndOffset) {
    const std::uint32_t w = 400, h = 300;
    const LumaImage first = wave_image(w, h, Similarity::identity());
    struct Row {
        double k, m;
    };
    for (const Row r : {Row{0.7, 0.1}, Row{1.2, -0.05}, Row{1.0, 0.08}}) {
        const Similarity found =
            align_pair(first, wave_image(w, h, Similarity::identity(), r.k, r.m)).transform;
        EXPECT_LT(corner_error(found, Similarity::identity(), w, h), 0.01) << r.k << ", " << r.m;
    }
}

TEST(AlignPair, IdenticalImagesGiveTheIdentityAndNoResidual) {
    const LumaImage image = wave_image(400, 300, scaled_rotated(1.01, 0.2, 0.01, 0.0));
    const PairAlignment found = align_pair(image, image);
    // The same image on both sides makes every residual zero, so transform and residual are
    // compared exactly rather than within a tolerance.
    EXPECT_EQ(found.transform, Similarity::identity());
    EXPECT_EQ(found.residual, 0.0);
    // 400 × 300, 200 × 150, 100 × 75: one step on each.
    EXPECT_EQ(found.iterations, (std::vector<int>{1, 1, 1}));
}

TEST(AlignPair, WithoutUsableSamplesOrTextureTheIdentityComesBack) {
    struct Row {
        const char* name;
        LumaImage first, second;
        double residual;
        std::vector<int> iterations;
    };
    const Row rows[] = {
        // 8 × 8 leaves 5 × 5 samples inside the first image's usable interior.
        {"too small",
         wave_image(8, 8, Similarity::identity()),
         wave_image(8, 8, {1.0, 0.0, 0.1, 0.0}),
         0.0,
         {0}},
        // Featureless: all gradients are 0 and the system is singular; the
        // residual of the step still counts.
        {"featureless",
         LumaImage{std::vector<std::uint16_t>(200 * 100, 40000), 200, 100},
         LumaImage{std::vector<std::uint16_t>(200 * 100, 20000), 200, 100},
         20000.0 / 65535.0,
         {1, 1}},
    };
    for (const Row& r : rows) {
        const PairAlignment found = align_pair(r.first, r.second);
        EXPECT_EQ(found.transform, Similarity::identity()) << r.name;
        // Both featureless images are constant, so under the identity's gain 1 and offset 0 every
        // sample differs by (40000 − 20000) / 65535, and that is the residual reported.
        EXPECT_NEAR(found.residual, r.residual, 1e-6) << r.name;
        EXPECT_EQ(found.iterations, r.iterations) << r.name;
    }
}

TEST(AlignPair, GivesTheSameResultOnAnyNumberOfThreads) {
    const LumaImage first = wave_image(400, 300, Similarity::identity());
    const LumaImage second = wave_image(400, 300, scaled_rotated(1.01, 0.4, 0.01, -0.005));
    const PairAlignment all = align_pair(first, second);
    // global_control limits TBB to one thread while `one` lives, so this call runs serially; the
    // exact comparisons below mean the result may not depend on how the work is split.
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const PairAlignment single = align_pair(first, second);
    EXPECT_EQ(single.transform, all.transform);
    EXPECT_EQ(single.residual, all.residual);
}

TEST(AlignPair, StopsEachLevelAfterFortySteps) {
    // Two unrelated noise images: the steps never settle below the
    // convergence threshold, so the cap ends the levels.
    std::mt19937 rng(1);
    LumaImage first{std::vector<std::uint16_t>(120 * 100), 120, 100};
    // The copy only gives second the same size; its pixels are overwritten below.
    LumaImage second = first;
    for (auto& v : first.data) {
        v = static_cast<std::uint16_t>(rng() % 65536);
    }
    for (auto& v : second.data) {
        v = static_cast<std::uint16_t>(rng() % 65536);
    }
    const PairAlignment found = align_pair(first, second);
    // 120 × 100 gives two levels; at least one must reach the cap of 40 and none may pass it.
    ASSERT_EQ(found.iterations.size(), 2u);
    EXPECT_EQ(*std::max_element(found.iterations.begin(), found.iterations.end()), 40);
}

TEST(Accumulate, SamplesTheSecondLevelInsideTheFirstsInteriorAtItsStep) {
    const LumaImage image = wave_image(20, 20, Similarity::identity());
    // Element 0 is the full 20 × 20 level, as the interior counts below show.
    const Level first = pyramid(image, true)[0];
    const Level second = pyramid(image, false)[0];
    // Parameters run a, b, tx, ty, gain, offset: the identity map with gain 1 and offset 0.
    const Params identity{1, 0, 0, 0, 1, 0};
    // An infinite Huber threshold gives every sample weight 1.
    const double inf = std::numeric_limits<double>::infinity();
    // Interior 1 ≤ X < 18: columns 1 … 17 at step 1, 2, 4, …, 16 at step 2.
    struct Row {
        std::uint32_t step;
        double count;
    };
    // Rows are sampled like columns, so the counts are squares: 17² = 289 at step 1 and 8² = 64 at
    // step 2.
    for (const Row r : {Row{1, 289.0}, Row{2, 64.0}}) {
        const Sums sums = accumulate(first, second, identity, inf, r.step);
        EXPECT_EQ(sums.count, r.count) << r.step;
        for (std::size_t i = 0; i < 6; ++i) {
            // Only the upper triangle, j ≥ i, is filled; the lower one must stay zero.
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_EQ(sums.jtj[i][j], 0.0);
            }
        }
        // The offset's Jacobian is 1: its diagonal entry counts the samples.
        EXPECT_EQ(sums.jtj[5][5], r.count);
    }
}

TEST(Accumulate, HuberWeightsShrinkOnlyResidualsAboveTheThreshold) {
    const LumaImage image = wave_image(20, 20, Similarity::identity());
    const Level first = pyramid(image, true)[0];
    const Level second = pyramid(image, false)[0];
    // An offset of 0.1 makes every residual 0.1: a threshold of 0.05 halves
    // every weight, one above 0.1 leaves them at 1.
    const Params shifted{1, 0, 0, 0, 1, 0.1};
    // Threshold 0.2 lies above the residual 0.1, so all 289 samples keep weight 1.
    const Sums full = accumulate(first, second, shifted, 0.2, 1);
    const Sums half = accumulate(first, second, shifted, 0.05, 1);
    EXPECT_NEAR(full.jtj[5][5], 289.0, 1e-9);
    // Each weight is 0.05 / 0.1 = 0.5, so the count-like entry is 289 × 0.5 = 144.5.
    EXPECT_NEAR(half.jtj[5][5], 144.5, 1e-6);
    EXPECT_NEAR(half.jtr[5], full.jtr[5] / 2, 1e-6);
    EXPECT_EQ(half.squared, full.squared);  // the squared residual is not weighted
}

TEST(Accumulate, EveryEntryOfARowIsItsWeightedJacobianSum) {
    // A turned, scaled, shifted and brightened pair with a threshold that
    // weights some samples and not others: each of the 21 matrix entries, the
    // six right-hand sides and both counts must come from their own products.
    const LumaImage one = wave_image(90, 70, Similarity::identity());
    // The truth differs from params below, so residuals vary in size from sample to sample.
    const LumaImage two = wave_image(90, 70, scaled_rotated(1.01, 0.7, 0.01, -0.02));
    const Level first = pyramid(one, true)[0];
    const Level second = pyramid(two, false)[0];
    const Params params{1.004, 0.012, 0.02, -0.015, 1.05, -0.01};
    const auto [a, b, tx, ty, gain, offset] = params;
    // Small enough that some samples exceed it and others do not, as the weighted-count checks
    // below require.
    const double threshold = 0.004;
    // Pixels per normalised unit for each level: half its larger side, 45 for 90 × 70.
    const double h1 = std::max(first.width, first.height) * 0.5;
    const double h2 = std::max(second.width, second.height) * 0.5;
    // Reads only the first level's planes, indexed by its own width.
    const auto at = [&](const std::vector<float>& p, std::size_t x, std::size_t y) {
        return static_cast<double>(p[y * first.width + x]);
    };
    // Bilinear interpolation over four neighbours; the interior test below keeps x0 + 1 and y0 + 1
    // inside the plane.
    const auto sample = [&](const std::vector<float>& p, double px, double py) {
        const auto x0 = static_cast<std::size_t>(px);
        const auto y0 = static_cast<std::size_t>(py);
        const double fx = px - x0;
        const double fy = py - y0;
        return (at(p, x0, y0) * (1 - fx) + at(p, x0 + 1, y0) * fx) * (1 - fy) +
               (at(p, x0, y0 + 1) * (1 - fx) + at(p, x0 + 1, y0 + 1) * fx) * fy;
    };
    for (const std::uint32_t step : {1u, 2u}) {
        // Built once per step and passed to every row call, as accumulate_row takes it.
        const SampledColumns columns = SampledColumns::make(second, params, step);
        for (const std::uint32_t y : {4u, 9u, 35u, 64u}) {
            Sums expected;
            int weighted = 0;
            // Distance of pixel centre y + 0.5 from the level's middle, in normalised units; y =
            // 35 on 70 rows gives 0.5 / 45 ≈ 0.011.
            const double yn = (y + 0.5 - second.height * 0.5) / h2;
            for (std::uint32_t x = 0; x < second.width; x += step) {
                const double xn = (x + 0.5 - second.width * 0.5) / h2;
                // Apply the similarity, then turn normalised units into the first level's pixel
                // coordinates, subtracting 0.5 to go from pixel centre to index.
                const double px = (a * xn - b * yn + tx) * h1 + first.width * 0.5 - 0.5;
                const double py = (b * xn + a * yn + ty) * h1 + first.height * 0.5 - 0.5;
                // Samples whose bilinear footprint would leave the interior 1 ≤ X < width − 2 are
                // skipped and not counted.
                if (px < 1 || px >= first.width - 2.0 || py < 1 || py >= first.height - 2.0) {
                    continue;
                }
                const double intensity = sample(first.luma, px, py);
                // Gradients are per pixel; multiplying by h1 makes them per normalised unit, and
                // by gain matches the predicted brightness gain·I.
                const double gxn = gain * h1 * sample(first.grad_x, px, py);
                const double gyn = gain * h1 * sample(first.grad_y, px, py);
                // Residual is predicted minus observed brightness.
                const double r = gain * intensity + offset - second.luma[y * second.width + x];
                // Huber weight: 1 up to the threshold, threshold / |r| above it.
                const double w = std::abs(r) <= threshold ? 1.0 : threshold / std::abs(r);
                weighted += w < 1.0 ? 1 : 0;
                // Derivatives of gain·I + offset with respect to a, b, tx, ty, gain and offset; px
                // moves with a·xn − b·yn and py with b·xn + a·yn, which gives the first two
                // entries.
                const std::array<double, 6> jac{
                    xn * gxn + yn * gyn, xn * gyn - yn * gxn, gxn, gyn, intensity, 1.0};
                for (std::size_t i = 0; i < 6; ++i) {
                    for (std::size_t j = i; j < 6; ++j) {
                        expected.jtj[i][j] += w * jac[i] * jac[j];
                    }
                    expected.jtr[i] += w * jac[i] * r;
                }
                // The squared residual and the count carry no weight.
                expected.squared += r * r;
                expected.count += 1;
            }
            const Sums found =
                accumulate_row(first, second, params, threshold, step, y, columns);
            SCOPED_TRACE(testing::Message() << "step " << step << ", row " << y);
            ASSERT_GT(expected.count, 0.0);
            EXPECT_GT(weighted, 0);
            EXPECT_LT(weighted, expected.count);
            // The level samples are bilinear in 32-bit floats, the sums here in doubles.
            const auto near = [](double want) { return 1e-4 * (1.0 + std::abs(want)); };
            for (std::size_t i = 0; i < 6; ++i) {
                // All 36 entries are compared, so found's lower triangle must be zero like
                // expected's.
                for (std::size_t j = 0; j < 6; ++j) {
                    EXPECT_NEAR(found.jtj[i][j], expected.jtj[i][j], near(expected.jtj[i][j]))
                        << i << ", " << j;
                }
                EXPECT_NEAR(found.jtr[i], expected.jtr[i], near(expected.jtr[i])) << i;
            }
            EXPECT_NEAR(found.squared, expected.squared, near(expected.squared));
            EXPECT_EQ(found.count, expected.count);
        }
    }
}

TEST(Solve, EliminatesWithPartialPivotingAndRefusesTinyPivots) {
    using Matrix = std::array<std::array<double, 6>, 6>;
    // A zero leading entry needs a row swap; the solution is 1 … 6.
    Matrix m{{{0, 2, 0, 0, 0, 1},
              {3, 1, 0, 0, 0, 0},
              {0, 0, 4, 1, 0, 0},
              {1, 0, 1, 5, 0, 0},
              {0, 0, 0, 2, 6, 1},
              {0, 1, 0, 0, 1, 7}}};
    // v = m·x, so solve must return exactly these values.
    const std::array<double, 6> x{1, 2, 3, 4, 5, 6};
    std::array<double, 6> v{};
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
            v[i] += m[i][j] * x[j];
        }
    }
    // m[0][0] is 0, so partial pivoting has to swap in the row holding 3 before eliminating the
    // first column.
    const auto solved = solve(m, v);
    ASSERT_TRUE(solved.has_value());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR((*solved)[i], x[i], 1e-12) << i;
    }

    Matrix tiny{};
    for (std::size_t i = 0; i < 6; ++i) {
        tiny[i][i] = 1.0;
    }
    // A pivot of 0.9e-12 is refused and 1e-12 accepted, which places the cut-off between them.
    tiny[3][3] = 0.9e-12;
    EXPECT_FALSE(solve(tiny, v).has_value());
    tiny[3][3] = 1e-12;
    EXPECT_TRUE(solve(tiny, v).has_value());
    // An all-zero matrix has no usable pivot at all.
    EXPECT_FALSE(solve(Matrix{}, v).has_value());
}
