/*
 * Checks DepthMap sampling: buffer sizes are validated, bilinear reads clamp to the grid, index_at
 * pushes confident steep steps to one side, and pick averages a window weighted by confidence.
 * DepthRow, prepared once for a y, must agree bit for bit with the per-point reads. step_map and
 * y_for_share place a sample a chosen share of the way between two rows of a 2 × 2 map.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/depth.hpp"
#include "core/geometry.hpp"

using namespace quorel::core;

namespace {

// A 2 × 2 map whose top row holds `top` and bottom row `bottom`.
DepthMap step_map(float top, float bottom, float confidence) {
    // Row-major: cells 0 and 1 are the top row and 2 and 3 the bottom, all with one confidence.
    return DepthMap::make(2, 2, {top, top, bottom, bottom}, std::vector<float>(4, confidence));
}

// Normalised y on a 2 × 2 map at which the plain bilinear value is
// top + share × (bottom − top).
double y_for_share(double share) {
    // On a 2 × 2 map the row centres sit at y = −0.5 and +0.5, so share 0 is the top centre and
    // share 4/6 is y ≈ 0.167.
    return share - 0.5;
}

}  // namespace

TEST(DepthMapDeathTest, MakeStopsOnMismatchedBuffers) {
    // Six index values against five confidences; the death message is matched against stderr.
    EXPECT_DEATH(DepthMap::make(3, 2, std::vector<float>(6), std::vector<float>(5)),
                 "depth map buffer sizes");
}

TEST(DepthMap, BilinearHoldsPointsToTheGrid) {
    const std::vector<float> values{0.0f, 10.0f};
    struct Row {
        double x;
        float expected;
    };
    // On a 2 × 1 map the cell centres are at x = ±0.5, so x = 0 is the midpoint, 5. Points past a
    // centre hold that edge's value, and NaN lands on the first cell.
    for (const Row r : {Row{0.0, 5.0f}, Row{-1.0, 0.0f}, Row{-7.0, 0.0f}, Row{1.0, 10.0f},
                        Row{3.0, 10.0f}, Row{std::nan(""), 0.0f}}) {
        EXPECT_EQ(DepthMap::bilinear(2, 1, values, r.x, 0.0).value, r.expected) << r.x;
    }
    // A single cell answers the same value wherever it is read.
    const auto one = DepthMap::make(1, 1, {4.5f}, {0.5f});
    EXPECT_EQ(one.index_at(0.9, -0.3), 4.5f);
    EXPECT_EQ(one.confidence_at(-2.0, 2.0), 0.5f);
}

TEST(DepthMap, BilinearReportsItsCornersInOrder) {
    const std::vector<float> values{1, 2, 3, 4};
    // At the centre each corner weighs a quarter: (1 + 2 + 3 + 4) / 4 = 2.5. Corners come back as
    // top-left, top-right, bottom-left, bottom-right.
    const Bilinear b = DepthMap::bilinear(2, 2, values, 0.0, 0.0);
    EXPECT_EQ(b.value, 2.5f);
    EXPECT_EQ((std::vector<float>{b.v00, b.v10, b.v01, b.v11}), (std::vector<float>{1, 2, 3, 4}));
}

TEST(DepthMap, IndexAtSteepensConfidentSteps) {
    struct Row {
        float top, bottom, confidence;
        double share;  // of the way from top to bottom, plain bilinear
        float expected;
    };
    // Steepening needs a spread larger than 2 and ramps with confidence from plain at 0.25. At
    // 0.375, half-way, share 4/6 gives plain 3 + 6 × 4/6 = 7, then 7 + 0.5 × (9 − 7) = 8.
    const Row rows[] = {
        {3, 9, 1.0f, 0.5, 6.0f},          // the middle stays put
        {3, 9, 1.0f, 4.0 / 6.0, 9.0f},    // past the middle sixth: the far side
        {3, 9, 1.0f, 2.0 / 6.0, 3.0f},    // before it: the near side
        {3, 5, 1.0f, 4.0 / 6.0, 4.33333349f},  // spread 2 is not a step
        {3, 9, 0.25f, 4.0 / 6.0, 7.0f},   // unconfident corners: plain
        {3, 9, 0.375f, 4.0 / 6.0, 8.0f},  // half-confident: halfway
        {9, 3, 1.0f, 4.0 / 6.0, 3.0f},    // the step the other way
    };
    for (const Row& r : rows) {
        const DepthMap map = step_map(r.top, r.bottom, r.confidence);
        EXPECT_NEAR(map.index_at(0.0, y_for_share(r.share)), r.expected, 2e-6f)
            << r.top << "→" << r.bottom << " conf " << r.confidence << " share " << r.share;
    }
}

// Index equals the column number; confidence is 1 on even columns and 0.5 on odd ones.
TEST(DepthMap, PickWeighsByConfidenceInsideTheMap) {
    const std::uint32_t W = 20;
    const std::uint32_t H = 20;
    std::vector<float> index(W * H);
    std::vector<float> confidence(W * H);
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            index[y * W + x] = static_cast<float>(x);
            confidence[y * W + x] = x % 2 == 0 ? 1.0f : 0.5f;
        }
    }
    const DepthMap map = DepthMap::make(W, H, index, confidence);
    const ImageGeometry g{W, H};

    // Cell (10, 10): columns 7…13, 49 cells, odd columns weigh half.
    const Vec2 mid = g.pixel_center(10, 10);
    // Radius 3 means a 7 × 7 window. Certainty is the mean confidence: 7 × (3 + 4 × 0.5) = 35 over
    // 49 cells, about 0.714. Position is the confidence-weighted mean column.
    const Pick p = map.pick(mid.x, mid.y, 3);
    const double s = 7 * (3 * 1.0 + 4 * 0.5);
    const double weighted = 7 * ((8 + 10 + 12) * 1.0 + (7 + 9 + 11 + 13) * 0.5);
    EXPECT_NEAR(p.certainty, s / 49.0, 1e-12);
    EXPECT_NEAR(p.position, weighted / s, 1e-12);

    // The corner cell: only the 4 × 4 cells inside the map count.
    const Vec2 corner = g.pixel_center(0, 0);
    // The window is clipped to columns and rows 0–3. The weights sum to 12, so certainty is 12 /
    // 16 = 0.75 and position is 16 / 12 ≈ 1.33.
    const Pick c = map.pick(corner.x, corner.y, 3);
    EXPECT_NEAR(c.certainty, (4 * 1.0 + 4 * 0.5 + 4 * 1.0 + 4 * 0.5) / 16.0, 1e-12);
    EXPECT_NEAR(c.position, (4 * (0 * 1.0 + 1 * 0.5 + 2 * 1.0 + 3 * 0.5)) / 12.0, 1e-12);

    // Far outside: an empty window, certainty 0, the edge value.
    const Pick out = map.pick(40.0, 40.0, 3);
    EXPECT_EQ(out.certainty, 0.0);
    EXPECT_EQ(out.position, 19.0);
}

TEST(DepthMap, PickFallsBackToIndexAtWithoutConfidence) {
    // With every weight zero, pick reports certainty 0 and the plain value at x = 0, the middle
    // cell's 2.
    const DepthMap map = DepthMap::make(3, 1, {1.0f, 2.0f, 4.0f}, {0.0f, 0.0f, 0.0f});
    const Pick p = map.pick(0.0, 0.0, 3);
    EXPECT_EQ(p.certainty, 0.0);
    EXPECT_EQ(p.position, 2.0);
}

// Comparing raw bits makes NaN results count as equal and tells −0 from +0, which a float
// comparison would not.
TEST(DepthRow, ReadsBitForBitAsThePerPointFunctions) {
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Maps made by code: (cx, cy) → (index, confidence).
    struct Case {
        std::string name;
        std::uint32_t width;
        std::uint32_t height;
        float (*index)(std::uint32_t, std::uint32_t);
        float (*confidence)(std::uint32_t, std::uint32_t);
    };
    const auto full = [](std::uint32_t, std::uint32_t) { return 1.0f; };
    const auto none = [](std::uint32_t, std::uint32_t) { return 0.0f; };
    // Every weight from none through the 0.25 … 0.5 ramp to full.
    const auto mixed = [](std::uint32_t cx, std::uint32_t cy) { return static_cast<float>((cx * 3 + cy) % 9) / 8.0f; };
    const auto ramp = [](std::uint32_t cx, std::uint32_t cy) { return 0.3f * cx + 0.1f * cy; };
    // Values 1.5 and 9.25, a spread of 7.75, swap every two columns and every row.
    const auto steps = [](std::uint32_t cx, std::uint32_t cy) { return ((cx / 2 + cy) % 2 == 0) ? 1.5f : 9.25f; };
    const auto holes = [](std::uint32_t cx, std::uint32_t cy) { return (cx + cy) % 5 == 0 ? nan : 4.0f * cx; };
    const auto holey = [](std::uint32_t cx, std::uint32_t cy) { return (cx * cy) % 4 == 1 ? nan : 0.75f; };
    const Case cases[] = {
        {"smooth", 9, 6, ramp, full},
        {"confident steps", 9, 6, steps, full},
        {"unconfident steps", 9, 6, steps, none},
        {"partly confident steps", 9, 6, steps, mixed},
        {"not-a-number cells", 9, 6, holes, holey},
        {"taller than wide", 4, 11, steps, mixed},
        {"one column", 1, 5, steps, mixed},
        {"one row", 7, 1, steps, mixed},
        {"one cell", 1, 1, ramp, mixed},
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Inside, on cell centres and edges, outside and not numbers.
    std::vector<double> coords{-inf, -3.0, 3.0, inf, std::nan("")};
    for (int k = -48; k <= 48; ++k) {
        coords.push_back(k / 37.0);
    }
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    for (const Case& c : cases) {
        std::vector<float> index;
        std::vector<float> confidence;
        for (std::uint32_t cy = 0; cy < c.height; ++cy) {
            for (std::uint32_t cx = 0; cx < c.width; ++cx) {
                index.push_back(c.index(cx, cy));
                confidence.push_back(c.confidence(cx, cy));
            }
        }
        const DepthMap map = DepthMap::make(c.width, c.height, index, confidence);
        for (const double y : coords) {
            // Built once per y and then read at every x, as a row-wise caller would.
            const DepthRow row = DepthRow::make(map, y);
            for (const double x : coords) {
                EXPECT_EQ(bits(row.index_at(x)), bits(map.index_at(x, y))) << c.name << " at " << x << ", " << y;
                EXPECT_EQ(bits(row.confidence_at(x)), bits(map.confidence_at(x, y)))
                    << c.name << " at " << x << ", " << y;
            }
        }
    }
}
