/*
 * Tests the helpers the controller uses to present state. plane_texts turns a focus plane into
 * focus, tilt and swing texts in frames or dioptres. to_normalised and to_fractions convert
 * between image fractions and centred coordinates. show_points fills the window's point model, and
 * show_error raises the error box. Most tests run a table of cases through a helper and compare
 * exact strings or numbers.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

#include "controller/presenters.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

TEST(Presenters, PlaneTextsWithEquallySpacedFramesCountFramesFromOne) {
    // With equally spaced frames, the base reads as a frame index shown from one: base 2.0 is
    // frame 3.0. Bases outside the stack clamp to the first or last frame, 7.5 to 5 and -3.0 to 1.
    // The value 1.26 rounds to one decimal as 2.3.
    const core::FocusTable focus = core::FocusTable::equal_steps(5);
    const struct {
        double base, slope_x, slope_y;
        const char* focus_text;
        const char* tilt;
        const char* swing;
    } cases[] = {
        {2.0, 0.0, 0.0, "frame 3.0 of 5", "+0.00 frames", "+0.00 frames"},
        {7.5, 0.125, -1.5, "frame 5.0 of 5", "-1.50 frames", "+0.12 frames"},
        {-3.0, -0.004, 2.0, "frame 1.0 of 5", "+2.00 frames", "+0.00 frames"},
        {1.26, 0.0, 0.0, "frame 2.3 of 5", "+0.00 frames", "+0.00 frames"},
    };
    for (const auto& c : cases) {
        // The first two plane fields stay fixed; only base and slopes vary between cases.
        const core::FocusPlane plane{0.1, -0.2, c.base, c.slope_x, c.slope_y};
        const PlaneTexts texts = plane_texts(focus, plane);
        EXPECT_EQ(texts.focus, c.focus_text) << c.base;
        EXPECT_EQ(texts.tilt, c.tilt) << c.base;
        EXPECT_EQ(texts.swing, c.swing) << c.base;
    }
}

TEST(Presenters, PlaneTextsFromMetadataShowTheDistanceAndFrame) {
    // 0.5 m, 1 m and 2 m.
    const core::FocusTable focus{{2.0, 1.0, 0.5}, true};
    const struct {
        double base;
        const char* focus_text;
    } cases[] = {
        {2.0, "0.50 m  ·  frame 1.0"},
        {1.0, "1.00 m  ·  frame 2.0"},
        {0.0, "∞  ·  frame 3.0"},
        {-1.0, "∞  ·  frame 3.0"},
        {5.0, "0.20 m  ·  frame 1.0"},
    };
    for (const auto& c : cases) {
        const PlaneTexts texts = plane_texts(focus, core::FocusPlane{0, 0, c.base, 0.0, 0.25});
        EXPECT_EQ(texts.focus, c.focus_text) << c.base;
        EXPECT_EQ(texts.tilt, "+0.25 D");
        EXPECT_EQ(texts.swing, "+0.00 D");
    }
}

TEST(Presenters, SignedTextsThatRoundToZeroReadPlusZero) {
    const core::FocusTable dioptres{{2.0, 1.0, 0.5}, true};
    const core::FocusTable frames = core::FocusTable::equal_steps(5);
    const struct {
        double slope;
        const char* dioptre_text;
        const char* frame_text;
    } slopes[] = {
        {-0.004, "+0.00 D", "+0.00 frames"},
        {-0.0, "+0.00 D", "+0.00 frames"},
        {-1e-300, "+0.00 D", "+0.00 frames"},
        {0.004, "+0.00 D", "+0.00 frames"},
        {-0.0051, "-0.01 D", "-0.01 frames"},
        {0.006, "+0.01 D", "+0.01 frames"},
        {-2.5, "-2.50 D", "-2.50 frames"},
    };
    for (const auto& k : slopes) {
        for (const bool tilt : {true, false}) {
            const core::FocusPlane plane{0, 0, 1.0, tilt ? 0.0 : k.slope, tilt ? k.slope : 0.0};
            const PlaneTexts in_dioptres = plane_texts(dioptres, plane);
            const PlaneTexts in_frames = plane_texts(frames, plane);
            EXPECT_EQ(tilt ? in_dioptres.tilt : in_dioptres.swing, k.dioptre_text) << k.slope;
            EXPECT_EQ(tilt ? in_frames.tilt : in_frames.swing, k.frame_text) << k.slope;
            // The axis that was left at zero must stay at a plain "+0.00 D".
            EXPECT_EQ(tilt ? in_dioptres.swing : in_dioptres.tilt, "+0.00 D") << k.slope;
        }
    }
    // The Focus text carries no sign: a base at or below zero dioptres, a
    // negative zero included, is at infinity, and frames count from 1.
    const struct {
        const core::FocusTable& focus;
        double base;
        const char* text;
    } bases[] = {
        {dioptres, -0.0, "∞  ·  frame 3.0"},
        {dioptres, -1e-12, "∞  ·  frame 3.0"},
        {dioptres, 1e-9, "∞  ·  frame 3.0"},
        {frames, -0.0, "frame 1.0 of 5"},
        {frames, -0.04, "frame 1.0 of 5"},
    };
    for (const auto& k : bases) {
        EXPECT_EQ(plane_texts(k.focus, core::FocusPlane{0, 0, k.base, 0, 0}).focus, k.text) << k.base;
    }
}

// Centred coordinates put the origin at the image centre and run the longer side from -1 to 1. The
// shorter side is scaled by the aspect ratio: on 160 × 120, v = 1 gives y = 120/160 = 0.75, and on
// 120 × 160, u = 0 gives x = -0.75. Each case is also converted back with to_fractions.
TEST(Presenters, FractionsAndNormalisedCoordinatesMeetAtTheImageCentre) {
    const struct {
        double u, v;
        std::uint32_t W, H;
        double x, y;
    } cases[] = {
        {0.5, 0.5, 160, 120, 0.0, 0.0},
        {1.0, 0.5, 160, 120, 1.0, 0.0},
        {0.5, 1.0, 160, 120, 0.0, 0.75},
        {0.0, 0.0, 120, 160, -0.75, -1.0},
        {0.25, 0.75, 100, 100, -0.5, 0.5},
    };
    for (const auto& c : cases) {
        const core::Vec2 p = to_normalised(c.u, c.v, c.W, c.H);
        EXPECT_DOUBLE_EQ(p.x, c.x) << c.u << "," << c.v;
        EXPECT_DOUBLE_EQ(p.y, c.y) << c.u << "," << c.v;
        const core::Vec2 f = to_fractions(c.x, c.y, c.W, c.H);
        EXPECT_DOUBLE_EQ(f.x, c.u);
        EXPECT_DOUBLE_EQ(f.y, c.v);
    }
}

// A confidence of 0.35 counts as confident and 0.3499 does not. Only three confidences are given
// for four points, so the fourth has none and is shown as confident. Rows hold fractions: (0.5,
// 0.25) on 160 × 120 gives x = 0.75 and y = 0.5 + 0.25 · 160/240 = 2/3.
TEST(Presenters, PointsAreConfidentWithoutAValueOrFromThirtyFiveHundredths) {
    auto made = ui::AppWindow::make();
    ASSERT_TRUE(made.has_value());
    ui::AppWindow& w = **made;
    const std::vector<core::Vec2> points{{0, 0}, {0.5, 0.25}, {-1, -0.75}, {0.25, 0.5}};

    show_points(w, 160, 120, points, std::vector<double>{0.35, 0.3499, 0.9});
    const auto& rows = w.points().rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].confident);
    EXPECT_FALSE(rows[1].confident);
    EXPECT_TRUE(rows[2].confident);
    EXPECT_TRUE(rows[3].confident);  // no confidence for this one
    EXPECT_FLOAT_EQ(rows[1].x, 0.75f);
    EXPECT_FLOAT_EQ(rows[1].y, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(rows[2].x, 0.0f);
    EXPECT_FLOAT_EQ(rows[2].y, 0.0f);

    // With no confidences at all, every row is confident.
    show_points(w, 160, 120, points, {});
    for (const ui::FocusPoint& row : w.points().rows()) {
        EXPECT_TRUE(row.confident);
    }
}

// Passing the same number of points must update rows without a modelReset. On 100 × 100, the point
// (0.25, 0.5) moves to x = 0.625. A different count rebuilds the rows, here down to one.
TEST(Presenters, SameCountReplacesMarkersInPlaceOtherCountsRebuild) {
    auto made = ui::AppWindow::make();
    ASSERT_TRUE(made.has_value());
    ui::AppWindow& w = **made;
    const std::vector<core::Vec2> two{{0, 0}, {0.5, 0.5}};
    show_points(w, 100, 100, two, {});
    ui::FocusPointModel* model = &w.points();
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);

    const std::vector<core::Vec2> moved{{0, 0}, {0.25, 0.5}};
    show_points(w, 100, 100, moved, {});
    EXPECT_EQ(&w.points(), model);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_FLOAT_EQ(w.points().rows()[1].x, 0.625f);

    show_points(w, 100, 100, std::span(moved).first(1), {});
    EXPECT_EQ(w.points().count(), 1);
}

TEST(Presenters, ErrorBoxIsTitledWithTheProductName) {
    ScriptedDialogs dialogs;
    show_error(dialogs, "Export failed: disk full");
    ASSERT_EQ(dialogs.errors.size(), 1u);
    // The error box title is the product name, whatever the message.
    EXPECT_EQ(dialogs.errors[0].first, "Quorel");
    EXPECT_EQ(dialogs.errors[0].second, "Export failed: disk full");
}

}  // namespace
}  // namespace quorel::controller::testing
