/*
 * Checks FocusPlane::through_points, which refits a plane about a fixed centre. No samples give no
 * plane, and one sample moves only the base. Two samples give the gentlest plane through both.
 * Three or more are fitted by least squares, falling back to the outermost pair when the samples
 * are collinear. Coinciding samples keep the old slopes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/plane.hpp"

using namespace quorel::core;

namespace {

// Centre (0.25, −0.1), base 3, slopes 0.5 in x and −0.25 in y.
const FocusPlane start{0.25, -0.1, 3.0, 0.5, -0.25};

// The centre must come back exactly; the fitted values only to within 1e-12.
void expect_plane(const FocusPlane& got, const FocusPlane& want) {
    EXPECT_EQ(got.centre_x, want.centre_x);
    EXPECT_EQ(got.centre_y, want.centre_y);
    EXPECT_NEAR(got.base, want.base, 1e-12);
    EXPECT_NEAR(got.slope_x, want.slope_x, 1e-12);
    EXPECT_NEAR(got.slope_y, want.slope_y, 1e-12);
}

}  // namespace

TEST(FocusPlane, NoPointsGiveNoPlane) {
    EXPECT_FALSE(start.through_points({}).has_value());
}

TEST(FocusPlane, OnePointMovesOnlyTheBase) {
    const std::vector<FocusPointSample> on_pivot{{0.25, -0.1, 7.0}};
    // A sample on the centre makes its position the base.
    expect_plane(*start.through_points(on_pivot), {0.25, -0.1, 7.0, 0.5, -0.25});

    const std::vector<FocusPointSample> elsewhere{{0.75, 0.3, 2.0}};
    const FocusPlane moved = *start.through_points(elsewhere);
    EXPECT_NEAR(moved.position_at(0.75, 0.3), 2.0, 1e-12);
    EXPECT_EQ(moved.slope_x, start.slope_x);
    EXPECT_EQ(moved.slope_y, start.slope_y);
}

TEST(FocusPlane, TwoPointsGiveTheGentlestPlaneThroughBoth) {
    // One above the other: the plane tilts in y only.
    const std::vector<FocusPointSample> vertical{{0.1, -0.5, 1.0}, {0.1, 0.5, 3.0}};
    const FocusPlane v = *start.through_points(vertical);
    EXPECT_EQ(v.slope_x, 0.0);
    EXPECT_NEAR(v.slope_y, 2.0, 1e-12);
    EXPECT_NEAR(v.position_at(0.1, -0.5), 1.0, 1e-12);
    EXPECT_NEAR(v.position_at(0.1, 0.5), 3.0, 1e-12);

    // Coinciding points keep the slopes and pass through their mean position.
    const std::vector<FocusPointSample> same{{0.4, 0.2, 1.0}, {0.4, 0.2, 2.0}};
    const FocusPlane s = *start.through_points(same);
    EXPECT_EQ(s.slope_x, start.slope_x);
    EXPECT_EQ(s.slope_y, start.slope_y);
    EXPECT_NEAR(s.position_at(0.4, 0.2), 1.5, 1e-12);
}

TEST(FocusPlane, ThreeOrMorePointsFitByLeastSquares) {
    // Four points of an exact plane reproduce it.
    const FocusPlane truth{0.25, -0.1, 2.0, 0.75, -1.5};
    std::vector<FocusPointSample> exact;
    // Four samples taken from the known plane, not all on one line.
    for (auto [x, y] : {std::pair{-0.5, -0.3}, {0.6, -0.2}, {0.1, 0.4}, {-0.2, 0.1}}) {
        exact.push_back({x, y, truth.position_at(x, y)});
    }
    expect_plane(*start.through_points(exact), truth);

    // Collinear points fall back to the outermost pair (the first farthest wins).
    const std::vector<FocusPointSample> collinear{
        {0.0, 0.0, 1.0}, {-0.5, 0.0, 5.0}, {0.5, 0.0, 2.0}, {0.2, 0.0, 9.0}};
    // The outermost pair, 5 at −0.5 and 2 at 0.5, sets slope_x = (2 − 5) / 1 = −3.
    const FocusPlane c = *start.through_points(collinear);
    EXPECT_NEAR(c.position_at(-0.5, 0.0), 5.0, 1e-12);
    EXPECT_NEAR(c.position_at(0.5, 0.0), 2.0, 1e-12);
    EXPECT_EQ(c.slope_y, 0.0);

    // Three coinciding points: every pair coincides, the slopes stay.
    const std::vector<FocusPointSample> pile{{0.3, 0.3, 1.0}, {0.3, 0.3, 3.0}, {0.3, 0.3, 8.0}};
    // The result, 2, is the mean of the first pair (1 and 3), not of all three (4).
    const FocusPlane p = *start.through_points(pile);
    EXPECT_EQ(p.slope_x, start.slope_x);
    EXPECT_NEAR(p.position_at(0.3, 0.3), 2.0, 1e-12);
}
