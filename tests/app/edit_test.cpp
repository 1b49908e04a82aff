#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/edit.hpp"
#include "app/stack.hpp"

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
    const std::vector<Row> rows{
        {frames, 0, 3, 3, 12, 12, 3},       // fitted +30, +30
        {frames, 3, 0, 3, -12, 0, 1.5},     // fitted −30, 0
        {frames, 0, 1, 0, 10, 0, 0.5},      // within the range: as fitted
        {dioptres, 0, 3, 3, -12, -12, 1},   // fitted −30 D, −30 D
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
        EXPECT_NEAR(e.plane.base, r.base, 1e-9) << row;  // the fit's focus at the pivot stays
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
