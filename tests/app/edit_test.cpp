#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/edit.hpp"
#include "app/stack.hpp"
#include "support/painted_depth.hpp"

using namespace quorel;
using namespace quorel::app;

namespace {

// A stack of `n` frames whose two depth maps say every cell is sharpest at
// `favoured` respectively `plain`, with the given confidence.
LoadedStack uniform_stack(std::size_t n, core::FocusTable focus, float favoured, float plain,
                          float confidence) {
    LoadedStack s;
    s.frames.resize(n);
    s.focus = std::move(focus);
    const std::uint32_t w = 16;
    const std::uint32_t h = 12;
    const std::vector<float> conf(w * h, confidence);
    s.depth.favoured = core::DepthMap::make(w, h, std::vector<float>(w * h, favoured), conf);
    s.depth.plain = core::DepthMap::make(w, h, std::vector<float>(w * h, plain), conf);
    return s;
}

// A stack of 4 frames whose favoured depth map reads each mark's frame
// position on it.
using fixtures::DepthMark;
LoadedStack painted_stack(core::FocusTable focus, const std::vector<DepthMark>& marks) {
    LoadedStack s = uniform_stack(4, std::move(focus), 0, 0, 1);
    s.depth.favoured = fixtures::painted_depth_map(marks);
    return s;
}

}  // namespace

TEST(Edit, MakeStartsFlatAtTheMiddleFrame) {
    struct Row {
        std::size_t n;
        core::FocusTable focus;
        double base;
    };
    const std::vector<Row> rows{
        {4, core::FocusTable::equal_steps(4), 1.5},
        {3, core::FocusTable::equal_steps(3), 1.0},
        {2, core::FocusTable{{0.5, 2.0}, true}, 1.25},
        {3, core::FocusTable{{3.0, 2.0, 0.5}, true}, 2.0},
    };
    for (const Row& r : rows) {
        const Edit e = Edit::make(uniform_stack(r.n, r.focus, 0, 0, 1));
        EXPECT_EQ(e.plane, (core::FocusPlane{0, 0, r.base, 0, 0})) << r.n << " frames";
        EXPECT_TRUE(e.points.empty());
        EXPECT_EQ(e.band, 0.0);
        EXPECT_TRUE(e.sharp_outlines);
    }
}

TEST(Edit, FitPointsUsesTheChosenMapClampedToTheStack) {
    const core::FocusTable metres{{4.0, 3.0, 2.0, 1.0}, true};
    struct Row {
        bool sharp_outlines;
        float favoured, plain;
        double base;  // focus position the single point sets
    };
    const std::vector<Row> rows{
        {true, 1.5f, 2.0f, 2.5},
        {false, 1.5f, 2.0f, 2.0},
        {true, 7.5f, 0.0f, 1.0},    // beyond the last frame: the last frame's position
        {false, 0.0f, -2.0f, 4.0},  // before the first: the first frame's
    };
    for (const Row& r : rows) {
        const LoadedStack s = uniform_stack(4, metres, r.favoured, r.plain, 0.8f);
        Edit e = Edit::make(s);
        e.sharp_outlines = r.sharp_outlines;
        e.points = {{0.0, 0.0}};
        const std::vector<double> confidences = e.fit_points(s);
        ASSERT_EQ(confidences.size(), 1u);
        EXPECT_NEAR(confidences[0], 0.8, 1e-6);
        EXPECT_DOUBLE_EQ(e.plane.base, r.base) << r.favoured << " / " << r.plain;
        EXPECT_EQ(e.plane.slope_x, 0.0);
    }
}

TEST(Edit, FitPointsWithoutPointsLeavesThePlane) {
    const LoadedStack s = uniform_stack(4, core::FocusTable::equal_steps(4), 3.0f, 3.0f, 1.0f);
    Edit e = Edit::make(s);
    e.plane = {0.2, -0.1, 1.25, 0.5, -0.25};
    const Edit before = e;
    EXPECT_TRUE(e.fit_points(s).empty());
    EXPECT_EQ(e, before);
}

TEST(Edit, FitPointsHoldsEachSlopeToTheSliderRange) {
    // Three points a tenth of a unit apart, each in its own zone of a 200 × 150
    // map (unit 100 cells), far enough from the zone edges for a radius-3 pick.
    const core::Vec2 a{-0.05, -0.05};
    const core::Vec2 b{0.05, -0.05};
    const core::Vec2 c{-0.05, 0.05};
    struct Row {
        core::FocusTable focus;
        float za, zb, zc;  // frame positions the map gives at a, b and c
        double slope_x, slope_y, base;
    };
    const core::FocusTable frames = core::FocusTable::equal_steps(4);  // limit 12 frames
    const core::FocusTable dioptres{{4.0, 3.0, 2.0, 1.0}, true};       // limit 12 D
    // A slope held at its end leaves the others to fit the points best with
    // it: the focus at the pivot, and the other slope where it is free.
    const std::vector<Row> rows{
        {frames, 0, 3, 3, 12, 12, 2.4},     // fitted +30, +30 at 3: (1.2 + 3 + 3) / 3
        {frames, 3, 0, 3, -12, 9, 1.95},    // fitted −30, 0 at 1.5: a tilt takes up some of it
        {frames, 0, 1, 0, 10, 0, 0.5},      // within the range: as fitted
        {dioptres, 0, 3, 3, -12, -12, 1.6}, // fitted −30 D, −30 D at 1 D: (2.8 + 1 + 1) / 3
    };
    for (const Row& r : rows) {
        LoadedStack s = uniform_stack(4, r.focus, 0, 0, 1);
        const std::uint32_t w = 200;
        const std::uint32_t h = 150;
        std::vector<float> index(w * h);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                index[y * w + x] = y >= h / 2 ? r.zc : x >= w / 2 ? r.zb : r.za;
            }
        }
        s.depth.favoured = core::DepthMap::make(w, h, index, std::vector<float>(w * h, 1.0f));
        Edit e = Edit::make(s);
        e.points = {a, b, c};
        e.fit_points(s);
        const std::string row = fmt::format("{} {} {}", r.za, r.zb, r.zc);
        EXPECT_NEAR(e.plane.slope_x, r.slope_x, 1e-9) << row;
        EXPECT_NEAR(e.plane.slope_y, r.slope_y, 1e-9) << row;
        // Within the Focus slider's resolution, a 32-bit frame position.
        EXPECT_NEAR(e.plane.base, r.base, 1e-6) << row;
    }
}

TEST(Edit, FitPointsKeepsTheFocusAtThePivotWithinTheStack) {
    const core::FocusTable frames = core::FocusTable::equal_steps(4);  // 0 … 3, slopes to ±12
    const core::FocusTable dioptres{{1.0, 2.0, 3.0, 4.0}, true};       // 1 … 4 D, slopes to ±12 D
    struct Row {
        const char* what;
        core::FocusTable focus;
        double slope_x, slope_y;  // the sliders' slopes before the fit
        std::vector<DepthMark> marks;
        core::FocusPlane expected;  // pivot at the centre
        bool through_the_points;
    };
    const std::vector<Row> rows{
        // The plane through the point with the slopes kept would be at 3.2 at
        // the pivot: held at 3, the plane turns towards the point instead.
        {"one point", frames, 4.0, 0.0, {{{-0.8, 0.0}, 0.0f}}, {0, 0, 3, 3.75, 0}, true},
        // The same with a tilt set before: the plane turns no more than it
        // must, and the tilt, which does not move the point, stays.
        {"one point, tilted", frames, 4.0, 1.0, {{{-0.8, 0.0}, 0.0f}}, {0, 0, 3, 3.75, 1}, true},
        // Gentlest through both: +5 along x and 4 at the pivot; held at 3, the
        // plane through both points turns in y as well.
        {"two points beyond the last frame", frames, 0.0, 0.0,
         {{{-0.8, -0.5}, 0.0f}, {{-0.6, -0.5}, 1.0f}}, {0, 0, 3, 5, -2}, true},
        // Gentlest through both: +5 along x and −2 at the pivot; held at 0.
        {"two points before the first frame", frames, 0.0, 0.0,
         {{{0.6, 0.5}, 1.0f}, {{0.8, 0.5}, 2.0f}}, {0, 0, 0, 5, -4}, true},
        // In dioptres, 1 D at frame 0: +5 D along x and 5 D at the pivot; held at 4 D.
        {"two points in dioptres", dioptres, 0.0, 0.0,
         {{{-0.8, -0.5}, 0.0f}, {{-0.6, -0.5}, 1.0f}}, {0, 0, 4, 5, -2}, true},
        // Thirty frames per unit between two close points, held to +12, would
        // ask for 11.7 at the pivot; held at 3, the slope that fits both best
        // about it is within the range: Σ r·dx / Σ dx² on the line through
        // the pivot, 2.7 / 1.45.
        {"steep and beyond", frames, 0.0, 0.0, {{{-0.9, 0.0}, 0.0f}, {{-0.8, 0.0}, 3.0f}},
         {0, 0, 3, 2.7 / 1.45, 0}, false},
    };
    for (const Row& r : rows) {
        const LoadedStack s = painted_stack(r.focus, r.marks);
        Edit e = Edit::make(s);
        e.plane.slope_x = r.slope_x;
        e.plane.slope_y = r.slope_y;
        for (const DepthMark& m : r.marks) {
            e.points.push_back(m.at);
        }
        e.fit_points(s);
        EXPECT_NEAR(e.plane.base, r.expected.base, 1e-6) << r.what;
        EXPECT_NEAR(e.plane.slope_x, r.expected.slope_x, 1e-6) << r.what;
        EXPECT_NEAR(e.plane.slope_y, r.expected.slope_y, 1e-6) << r.what;
        EXPECT_EQ(e.plane.centre_x, 0.0);
        EXPECT_EQ(e.plane.centre_y, 0.0);
        if (r.through_the_points) {
            for (const DepthMark& m : r.marks) {
                EXPECT_NEAR(e.plane.position_at(m.at.x, m.at.y), s.focus.position_at(m.index), 1e-5)
                    << r.what;
            }
        }
    }
}

TEST(Edit, AFittedPlaneIsExactlyWhatTheSlidersShowAndFitsBestWithinThem) {
    // Fits within every limit and beyond each, in frames and in dioptres, both
    // directions: the sliders' values give back the very plane, bit for bit,
    // and no plane within the sliders' limits fits the points better. The sum
    // of squares is convex, so its minimum over the limits is where it falls
    // towards no side left open: along each quantity it is flat, or it falls
    // towards the end that quantity is held at.
    const std::vector<core::FocusTable> tables{core::FocusTable::equal_steps(4),
                                               core::FocusTable{{4.0, 3.0, 2.0, 1.0}, true},
                                               core::FocusTable{{0.3, 0.7, 1.3, 2.9}, true}};
    const std::vector<std::vector<DepthMark>> fits{
        {{{0.13, -0.21}, 1.3f}},
        {{{-0.31, 0.17}, 0.7f}, {{0.29, 0.23}, 2.2f}},
        {{{-0.9, 0.0}, 0.0f}, {{-0.8, 0.0}, 3.0f}},
        {{{0.2, -0.05}, 0.0f}, {{0.3, -0.05}, 3.0f}},
        {{{-0.8, -0.5}, 0.1f}, {{-0.6, -0.5}, 1.3f}, {{-0.7, -0.3}, 0.9f}},
        {{{0.33, 0.41}, 2.9f}, {{-0.47, 0.05}, 0.3f}, {{0.11, -0.52}, 1.7f}},
    };
    for (const core::FocusTable& focus : tables) {
        for (const std::vector<DepthMark>& marks : fits) {
            const LoadedStack s = painted_stack(focus, marks);
            Edit e = Edit::make(s);
            e.plane.centre_x = 0.07;
            e.plane.centre_y = -0.11;
            for (const DepthMark& m : marks) {
                e.points.push_back(m.at);
            }
            e.fit_points(s);
            const SliderValues shown = slider_values(e.plane, s.focus);
            EXPECT_EQ(plane_from_sliders(shown, e.plane, s.focus), e.plane)
                << marks.size() << " points, " << focus.positions[1];
            EXPECT_EQ(slider_values(plane_from_sliders(shown, e.plane, s.focus), s.focus), shown);
            EXPECT_LE(std::abs(shown.tilt), tilt_limit(s.focus));
            EXPECT_LE(std::abs(shown.swing), tilt_limit(s.focus));

            // d(sum of squares)/d(base, slope_x, slope_y), halved.
            std::array<double, 3> slope{};
            for (const DepthMark& m : marks) {
                const double r = e.plane.position_at(m.at.x, m.at.y) - s.focus.position_at(m.index);
                slope[0] += r;
                slope[1] += r * (m.at.x - e.plane.centre_x);
                slope[2] += r * (m.at.y - e.plane.centre_y);
            }
            const auto [lowest, highest] = std::minmax_element(focus.positions.begin(), focus.positions.end());
            const double limit = tilt_limit(s.focus);
            const std::array<double, 3> value{e.plane.base, e.plane.slope_x, e.plane.slope_y};
            const std::array<double, 3> lo{*lowest, -limit, -limit};
            const std::array<double, 3> hi{*highest, limit, limit};
            for (std::size_t i = 0; i < 3; ++i) {
                // The sliders hold 32-bit values: the plane may lie that far
                // from the exact minimum.
                const double near = 1e-6 * std::max(1.0, std::abs(value[i]));
                const std::string what =
                    fmt::format("{} points, table {}, quantity {}: {} in [{}, {}], slope {}", marks.size(),
                                focus.positions[1], i, value[i], lo[i], hi[i], slope[i]);
                if (value[i] <= lo[i] + near) {
                    EXPECT_GE(slope[i], -1e-4) << what;
                } else if (value[i] >= hi[i] - near) {
                    EXPECT_LE(slope[i], 1e-4) << what;
                } else {
                    EXPECT_NEAR(slope[i], 0.0, 1e-4) << what;
                }
            }
        }
    }
}

TEST(Edit, SelectionTakesPlaneBandAndTheMapSharpOutlinesChooses) {
    const LoadedStack s = uniform_stack(4, core::FocusTable::equal_steps(4), 1.0f, 2.0f, 1.0f);
    Edit e = Edit::make(s);
    e.plane = {0.1, 0.2, 1.5, 0.25, -0.5};
    e.band = 2.5;
    render::SelectionParams on = selection(e, s);
    EXPECT_EQ(&on.focus.get(), &s.focus);
    EXPECT_EQ(on.depth, &s.depth.favoured);
    EXPECT_EQ((core::FocusPlane{on.centre_x, on.centre_y, on.base, on.slope_x, on.slope_y}), e.plane);
    EXPECT_EQ(on.band, 2.5);
    e.sharp_outlines = false;
    EXPECT_EQ(selection(e, s).depth, &s.depth.plain);
}

TEST(LoadedStackTexts, AlignmentLineShowsBreathingAndTheReferenceCountedFromOne) {
    const double nan = std::nan("");
    struct Row {
        std::vector<core::Similarity> transforms;
        std::size_t reference;
        std::string expected;
    };
    const std::vector<Row> rows{
        {{{1, 0, 0, 0}, {1.02, 0, 0.1, 0}}, 0, "Aligned: 2.0 % focus breathing; output framed like frame 1."},
        {{{1, 0, 0, 0}, {0.6, 0.8, 0, 0}, {1, 0, 0, 0}}, 2,
         "Aligned: 0.0 % focus breathing; output framed like frame 3."},
        {{{1, 0, 0, 0}, {nan, 0, 0, 0}, {1.012, 0, 0, 0}}, 0,
         "Aligned: 1.2 % focus breathing; output framed like frame 1."},
        {{{0, 0, 0, 0}, {1, 0, 0, 0}}, 1, "Aligned: 0.0 % focus breathing; output framed like frame 2."},
    };
    for (const Row& r : rows) {
        LoadedStack s;
        s.alignment.transforms = r.transforms;
        s.reference = r.reference;
        EXPECT_EQ(s.alignment_text(), r.expected);
    }
}

TEST(LoadedStackTexts, DefectsLineOnlyWithPixelsToRepair) {
    LoadedStack s;
    EXPECT_EQ(s.defects_text(), std::nullopt);
    s.defects.frames = {{}, {}, {}};
    EXPECT_EQ(s.defects_text(), std::nullopt);
    s.defects.frames[1].resize(12);
    s.defects.frames[2].resize(3);
    EXPECT_EQ(s.defects_text(), "Repairing up to 12 hot or dead sensor pixels per frame.");
}

TEST(LoadedStackTexts, IccProfileIsFrameZerosFirstProfileEntry) {
    LoadedStack s;
    s.frames.resize(2);
    EXPECT_EQ(s.icc_profile(), std::nullopt);
    auto& main = s.frames[0].header.directories.main.entries;
    main.push_back(io::Entry{{9, 9}, 2, 34675, 7});
    main.push_back(io::Entry{{8}, 1, 34675, 7});
    s.frames[1].header.directories.main.entries.push_back(io::Entry{{5}, 1, 34675, 7});
    EXPECT_EQ(s.icc_profile(), (std::vector<std::uint8_t>{9, 9}));
}
