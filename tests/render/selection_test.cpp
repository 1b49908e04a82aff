#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/geometry.hpp"
#include "core/plane.hpp"
#include "fixtures.hpp"
#include "render/selection.hpp"

using namespace quorel;
using render::SelectionParams;
using render::testing::depth_of;

namespace {

std::vector<float> row_of(const SelectionParams& params, std::uint32_t width, std::uint32_t height,
                          std::uint32_t y) {
    std::vector<float> out(width, -99.0f);
    params.row(width, height, y, out);
    return out;
}

}  // namespace

TEST(SelectionRow, DepthMapTakesPartOnlyWithAPositiveBand) {
    const auto table = core::FocusTable::equal_steps(5);
    // The scene's sharpest frame per pixel of an 8 × 2 image.
    const float scene[8] = {0.0f, 1.0f, 2.5f, 3.0f, 4.0f, 7.0f, -2.0f, 1.75f};
    const auto depth = depth_of(8, 2, [&](std::uint32_t x, std::uint32_t) { return scene[x]; }, 0.1f);
    struct Row {
        double base;
        double band;
        bool with_depth;
        std::vector<float> expected;
    };
    const Row rows[] = {
        // No band, a negative band or no map: the plane alone, held to the stack.
        {2.3, 0.0, true, std::vector<float>(8, 2.3f)},
        {2.3, -1.0, true, std::vector<float>(8, 2.3f)},
        {2.3, 3.0, false, std::vector<float>(8, 2.3f)},
        {9.0, 0.0, true, std::vector<float>(8, 4.0f)},
        // A band of one frame around 2: the map's position where it lies within, else the nearer edge.
        {2.0, 1.0, true, {1.0f, 1.0f, 2.5f, 3.0f, 3.0f, 3.0f, 1.0f, 1.75f}},
        // The whole stack (n − 1 frames): all in focus, held to 0 … 4.
        {2.0, 4.0, true, {0.0f, 1.0f, 2.5f, 3.0f, 4.0f, 4.0f, 0.0f, 1.75f}},
        {0.0, 4.0, true, {0.0f, 1.0f, 2.5f, 3.0f, 4.0f, 4.0f, 0.0f, 1.75f}},
    };
    for (const Row& r : rows) {
        const SelectionParams params{table, 0.0, 0.0, r.base, 0.0, 0.0, r.band, r.with_depth ? &depth : nullptr};
        for (std::uint32_t y = 0; y < 2; ++y) {
            EXPECT_EQ(row_of(params, 8, 2, y), r.expected) << "base " << r.base << " band " << r.band;
        }
    }
}

TEST(SelectionRow, FewerThanTwoPositionsGivePositionZero) {
    const auto depth = depth_of(6, 3, [](std::uint32_t x, std::uint32_t) { return float(x); }, 1.0f);
    for (const std::size_t n : {0u, 1u}) {
        const auto table = core::FocusTable::equal_steps(n);
        for (const double band : {0.0, 5.0}) {
            const SelectionParams params{table, 0.0, 0.0, 3.0, 2.0, -1.0, band, &depth};
            EXPECT_EQ(row_of(params, 6, 3, 1), std::vector<float>(6, 0.0f)) << n << " frames, band " << band;
        }
    }
}

TEST(SelectionRow, FollowsTheTiltedPlaneThroughTheFocusTable) {
    // Dioptre positions: the plane's focus position is turned into a fractional
    // frame index by the table, not used as an index itself.
    const std::optional<double> distances[] = {2.0, 1.0, 0.5, 0.25};  // 0.5, 1, 2, 4 dioptres
    const auto table = *core::FocusTable::from_distances(distances);
    const core::FocusPlane planes[] = {
        {0.0, 0.0, 1.5, 0.0, 0.0},    // flat: the same position everywhere
        {0.1, -0.2, 1.5, 2.0, 0.0},   // swing
        {0.0, 0.3, 2.0, -1.0, 3.0},   // tilt and swing, running off both ends
    };
    const core::ImageGeometry geometry{16, 10};
    for (const core::FocusPlane& plane : planes) {
        const SelectionParams params{table, plane.centre_x, plane.centre_y, plane.base, plane.slope_x, plane.slope_y, 0.0, nullptr};
        for (std::uint32_t y = 0; y < geometry.height; ++y) {
            const auto out = row_of(params, geometry.width, geometry.height, y);
            for (std::uint32_t x = 0; x < geometry.width; ++x) {
                const core::Vec2 n = geometry.pixel_center(x, y);
                const double expected = table.index_at(plane.position_at(n.x, n.y));
                EXPECT_NEAR(out[x], expected, 1e-6) << "slope " << plane.slope_x << " at " << x << "," << y;
            }
        }
        if (plane.slope_x == 0.0 && plane.slope_y == 0.0) {
            EXPECT_EQ(row_of(params, 16, 10, 3), std::vector<float>(16, 1.5f));
        }
    }
}

TEST(SelectionRow, WhereTheDepthIsNotANumberThePlaneDecides) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto table = core::FocusTable::equal_steps(5);
    // A NaN cell also spoils the bilinear read of the pixel to its left, so only
    // the first pixel reads no number.
    const float scene[4] = {nan, 3.0f, 1.0f, 0.5f};
    const auto depth = depth_of(4, 1, [&](std::uint32_t x, std::uint32_t) { return scene[x]; }, 0.1f);
    const SelectionParams params{table, 0.0, 0.0, 2.0, 0.0, 0.0, 4.0, &depth};
    EXPECT_EQ(row_of(params, 4, 1, 0), (std::vector<float>{2.0f, 3.0f, 1.0f, 0.5f}));
}

TEST(SelectionRow, NonFinitePlanesAndEmptyRowsStayWithinTheStack) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto table = core::FocusTable::equal_steps(4);
    const auto depth = depth_of(7, 5, [](std::uint32_t x, std::uint32_t) { return float(x % 4); }, 1.0f);
    struct Row {
        double base, slope_x, slope_y, band;
    };
    const Row rows[] = {
        {nan, 0.0, 0.0, 0.0}, {inf, 0.0, 0.0, 0.0},  {-inf, 0.0, 0.0, 2.0}, {1.0, inf, 0.0, 0.0},
        {1.0, 0.0, -inf, 1.0}, {1.0, nan, nan, 0.0}, {1.0, 0.0, 0.0, nan},   {1.0, 0.0, 0.0, inf},
    };
    for (const Row& r : rows) {
        const SelectionParams params{table, 0.0, 0.0, r.base, r.slope_x, r.slope_y, r.band, &depth};
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (const float p : row_of(params, 7, 5, y)) {
                EXPECT_TRUE(p >= 0.0f && p <= 3.0f) << p << " for base " << r.base << " slopes " << r.slope_x
                                                    << "," << r.slope_y << " band " << r.band;
            }
        }
        std::vector<float> none;
        params.row(0, 5, 2, none);
    }
}
