#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include "controller/presenters.hpp"
#include "session.hpp"
#include "support/painted_depth.hpp"
#include "window_items.hpp"

namespace quorel::controller::testing {
namespace {

// A session with a four-frame stack loaded and its first preview shown.
class Loaded : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = make_stack(dir_.path(), 4);
        ASSERT_TRUE(session_.open(folder_));
        ASSERT_TRUE(session_.previews_reach(1));
    }

    ui::AppWindow& w() { return *session_.window; }
    const Controller& c() { return session_.c; }
    app::Edit& edit() { return *session_.state().edit; }
    const app::LoadedStack& stack() { return *session_.state().stack; }
    int previews() { return session_.previews->load(); }

    // Runs `action` and reports whether it queued a render: a new preview
    // within the wait, or none while events are processed for a while.
    bool renders(const std::function<void()>& action) {
        const int before = previews();
        action();
        return session_.previews_reach(before + 1);
    }
    bool stays_unrendered(const std::function<void()>& action) {
        const int before = previews();
        action();
        settle(300);
        return previews() == before;
    }

    // Shows the window, for keys and clicks; false when it is not exposed.
    bool show_window() {
        w().window().show();
        w().window().requestActivate();
        return QTest::qWaitForWindowExposed(&w().window());
    }

    // Puts depth maps painted with `marks` into the stack.
    void paint_depth(const std::vector<fixtures::DepthMark>& marks) {
        app::LoadedStack painted = stack();
        painted.depth.favoured = fixtures::painted_depth_map(marks);
        painted.depth.plain = painted.depth.favoured;
        session_.state().stack = std::make_shared<const app::LoadedStack>(std::move(painted));
    }

    // The Focus, Tilt and Swing value texts.
    std::vector<std::string> plane_texts() {
        return {w().focus_text().toStdString(), w().tilt_text().toStdString(), w().swing_text().toStdString()};
    }

    TempDir dir_;
    std::filesystem::path folder_;
    Session session_;
};

TEST_F(Loaded, APivotClickMovesThePivotNotThePlaneAndDoesNotRender) {
    w().set_tilt_value(0.5f);
    w().set_swing_value(-0.25f);
    ASSERT_TRUE(renders([&] { handle_plane_edited(c()); }));
    const core::FocusPlane before = edit().plane;

    EXPECT_TRUE(stays_unrendered([&] { handle_image_clicked(c(), 0.25f, 0.75f); }));

    const core::FocusPlane after = edit().plane;
    const core::Vec2 pivot = to_normalised(0.25f, 0.75f, stack().width, stack().height);
    EXPECT_DOUBLE_EQ(after.centre_x, pivot.x);
    EXPECT_DOUBLE_EQ(after.centre_y, pivot.y);
    for (const core::Vec2 p : {core::Vec2{0, 0}, core::Vec2{0.7, -0.4}, core::Vec2{-1, 0.6}}) {
        EXPECT_NEAR(after.position_at(p.x, p.y), before.position_at(p.x, p.y), 1e-12);
    }
    EXPECT_FLOAT_EQ(w().pivot_x(), 0.25f);
    EXPECT_FLOAT_EQ(w().pivot_y(), 0.75f);
    EXPECT_FLOAT_EQ(w().focus_value(), static_cast<float>(stack().focus.index_at(after.base)));
}

TEST_F(Loaded, PointClicksFitThePlaneShowMarkersAndRender) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.3f, 0.4f); }));
    ASSERT_EQ(w().points().count(), 1);
    EXPECT_FLOAT_EQ(w().points().rows()[0].x, 0.3f);
    EXPECT_FLOAT_EQ(w().points().rows()[0].y, 0.4f);

    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.7f, 0.6f); }));
    ASSERT_EQ(w().points().count(), 2);
    EXPECT_EQ(edit().points.size(), 2u);
    // The fitted plane is what the sliders show.
    EXPECT_FLOAT_EQ(w().focus_value(), static_cast<float>(stack().focus.index_at(edit().plane.base)));
    EXPECT_FLOAT_EQ(w().tilt_value(), static_cast<float>(edit().plane.slope_y));
    EXPECT_FLOAT_EQ(w().swing_value(), static_cast<float>(edit().plane.slope_x));
}

TEST_F(Loaded, DraggingAPointChangesItsMarkerInPlace) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.3f, 0.4f); }));
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.7f, 0.6f); }));
    QSignalSpy reset(&w().points(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(&w().points(), &QAbstractItemModel::dataChanged);
    ui::FocusPointModel* model = &w().points();

    ASSERT_TRUE(renders([&] { handle_point_moved(c(), 0, 0.5f, 0.5f); }));
    EXPECT_EQ(&w().points(), model);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(changed.count(), 1);
    EXPECT_FLOAT_EQ(w().points().rows()[0].x, 0.5f);
    EXPECT_DOUBLE_EQ(edit().points[0].x, 0.0);
    EXPECT_DOUBLE_EQ(edit().points[0].y, 0.0);
}

TEST_F(Loaded, PointIndicesOutsideTheListAreIgnored) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.3f, 0.4f); }));
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.7f, 0.6f); }));
    const app::Edit before = edit();
    for (const std::int32_t index : {-1, 2, 1000}) {
        EXPECT_TRUE(stays_unrendered([&] {
            handle_point_moved(c(), index, 0.1f, 0.1f);
            handle_point_removed(c(), index);
        })) << index;
        EXPECT_EQ(edit(), before) << index;
        EXPECT_EQ(w().points().count(), 2) << index;
    }
}

TEST_F(Loaded, RemovingPointsRefitsAndTheLastLeavesThePlane) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.2f, 0.2f); }));
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.8f, 0.7f); }));
    ASSERT_TRUE(renders([&] { handle_point_removed(c(), 0); }));
    ASSERT_EQ(edit().points.size(), 1u);
    EXPECT_FLOAT_EQ(w().points().rows()[0].x, 0.8f);
    const core::FocusPlane one_point = edit().plane;

    ASSERT_TRUE(renders([&] { handle_point_removed(c(), 0); }));
    EXPECT_TRUE(edit().points.empty());
    EXPECT_EQ(w().points().count(), 0);
    EXPECT_EQ(edit().plane, one_point);
}

TEST_F(Loaded, ClearPointsRemovesMarkersKeepsThePlaneAndDoesNotRender) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.2f, 0.2f); }));
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.8f, 0.7f); }));
    const core::FocusPlane plane = edit().plane;
    EXPECT_TRUE(stays_unrendered([&] { handle_clear_points(c()); }));
    EXPECT_TRUE(edit().points.empty());
    EXPECT_EQ(w().points().count(), 0);
    EXPECT_EQ(edit().plane, plane);
}

TEST_F(Loaded, ResetPlaneRecentresClearsPointsAndKeepsTheBand) {
    w().set_extra_depth(1.26f);
    ASSERT_TRUE(renders([&] { handle_thickness_edited(c()); }));
    w().set_tilt_value(0.3f);
    ASSERT_TRUE(renders([&] { handle_plane_edited(c()); }));
    handle_image_clicked(c(), 0.1f, 0.9f);
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.4f, 0.4f); }));
    w().set_sharp_outlines(false);

    ASSERT_TRUE(renders([&] { handle_reset_plane(c()); }));
    EXPECT_EQ(edit().band, static_cast<double>(1.26f));
    EXPECT_FALSE(edit().sharp_outlines);
    EXPECT_TRUE(edit().points.empty());
    EXPECT_EQ(edit().plane, app::Edit::make(stack()).plane);
    EXPECT_EQ(w().points().count(), 0);
    EXPECT_EQ(w().pivot_x(), 0.5f);
    EXPECT_EQ(w().pivot_y(), 0.5f);
    EXPECT_FLOAT_EQ(w().focus_value(), 1.5f);
    EXPECT_EQ(w().tilt_value(), 0.0f);
    EXPECT_EQ(w().swing_value(), 0.0f);
    EXPECT_EQ(w().depth_text(), "± 1.3 frames");
}

TEST_F(Loaded, PlaneSlidersSetTheBaseFromTheClampedFocusAndTheSlopes) {
    w().set_points_mode(true);
    ASSERT_TRUE(renders([&] { handle_image_clicked(c(), 0.2f, 0.2f); }));
    const auto markers = w().points().rows();
    const struct {
        float focus;
        double index;
    } cases[] = {{-1.0f, 0.0}, {1.25f, 1.25}, {7.0f, 3.0}};
    for (const auto& k : cases) {
        w().set_focus_value(k.focus);
        w().set_tilt_value(0.125f);
        w().set_swing_value(-0.5f);
        ASSERT_TRUE(renders([&] { handle_plane_edited(c()); })) << k.focus;
        EXPECT_EQ(edit().plane.base, stack().focus.position_at(k.index)) << k.focus;
        EXPECT_EQ(edit().plane.slope_y, 0.125);
        EXPECT_EQ(edit().plane.slope_x, -0.5);
        EXPECT_EQ(w().tilt_text(), "+0.12 D");
        EXPECT_EQ(w().swing_text(), "-0.50 D");
        EXPECT_TRUE(w().focus_text().endsWith(
            QString::fromStdString(fmt::format("  ·  frame {:.1f}", k.index + 1))))
            << w().focus_text().toStdString();
        // Points are neither refitted nor redrawn.
        EXPECT_EQ(edit().points.size(), 1u);
        EXPECT_EQ(w().points().rows(), markers);
    }
}

TEST_F(Loaded, AFitSteeperThanTheSlidersIsHeldToTheirEndsAndFocusKeepsIt) {
    // A depth map near at one point and far at two others a tenth of a unit
    // away (unit 100 cells): the plane through them is ten times the focus
    // span steep, the sliders run to four times it.
    const std::uint32_t mw = 200;
    const std::uint32_t mh = 150;
    const float last = static_cast<float>(stack().frames.size() - 1);
    std::vector<float> index(mw * mh, last);
    for (std::uint32_t y = 0; y < mh / 2; ++y) {
        std::fill_n(index.begin() + y * mw, mw / 2, 0.0f);
    }
    app::LoadedStack steep = stack();
    steep.depth.favoured = core::DepthMap::make(mw, mh, index, std::vector<float>(mw * mh, 1.0f));
    steep.depth.plain = steep.depth.favoured;
    session_.state().stack = std::make_shared<const app::LoadedStack>(std::move(steep));

    w().set_points_mode(true);
    for (const core::Vec2 p : {core::Vec2{-0.05, -0.05}, core::Vec2{0.05, -0.05}, core::Vec2{-0.05, 0.05}}) {
        const core::Vec2 f = to_fractions(p.x, p.y, stack().width, stack().height);
        ASSERT_TRUE(renders([&] { handle_image_clicked(c(), static_cast<float>(f.x), static_cast<float>(f.y)); }));
    }
    const core::FocusPlane fitted = edit().plane;
    const double limit = w().tilt_limit();
    EXPECT_EQ(std::abs(fitted.slope_x), limit);
    EXPECT_EQ(std::abs(fitted.slope_y), limit);
    EXPECT_EQ(w().tilt_value(), static_cast<float>(fitted.slope_y));
    EXPECT_EQ(w().swing_value(), static_cast<float>(fitted.slope_x));
    const QString tilt = w().tilt_text();
    const QString swing = w().swing_text();

    // Touching Focus reads Tilt and Swing back from the sliders.
    w().set_focus_value(1.5f);
    ASSERT_TRUE(renders([&] { handle_plane_edited(c()); }));
    EXPECT_EQ(edit().plane.slope_y, fitted.slope_y);
    EXPECT_EQ(edit().plane.slope_x, fitted.slope_x);
    EXPECT_EQ(w().tilt_text(), tilt);
    EXPECT_EQ(w().swing_text(), swing);
}

TEST_F(Loaded, AFittedPlaneIsWhatTheSlidersShowAndATouchChangesOnlyThatSlider) {
    ASSERT_TRUE(show_window());
    QQuickItem* swing = slider_of(w(), "swing_slider");
    QQuickItem* tilt = slider_of(w(), "tilt_slider");
    ASSERT_NE(swing, nullptr);
    ASSERT_NE(tilt, nullptr);
    const float last = static_cast<float>(stack().frames.size() - 1);
    const struct {
        const char* what;
        std::vector<fixtures::DepthMark> marks;
    } cases[] = {
        // Two points a tenth apart across an edge from the first frame to the
        // last: ten times the focus span steep, the sliders run to four times it.
        {"steep", {{{-0.05, 0.0}, 0.0f}, {{0.05, 0.0}, last}}},
        // Two points near a corner, one frame apart: the plane through them
        // lies beyond the last frame at the pivot, its slopes within range.
        {"beyond the stack at the pivot", {{{-0.8, -0.5}, last - 1.0f}, {{-0.6, -0.5}, last}}},
        // Near the other corner, before the first frame.
        {"before the stack at the pivot", {{{0.6, 0.5}, 1.0f}, {{0.8, 0.5}, 2.0f}}},
    };
    for (const auto& k : cases) {
        paint_depth(k.marks);
        ASSERT_TRUE(renders([&] { handle_reset_plane(c()); }));
        w().set_points_mode(true);
        for (const fixtures::DepthMark& m : k.marks) {
            const core::Vec2 f = to_fractions(m.at.x, m.at.y, stack().width, stack().height);
            const auto u = static_cast<float>(f.x);
            const auto v = static_cast<float>(f.y);
            ASSERT_TRUE(renders([&] { handle_image_clicked(c(), u, v); }));
        }
        const core::FocusPlane fitted = edit().plane;
        const std::vector<std::string> shown = plane_texts();
        // The Focus slider shows the focus at the pivot, within the stack.
        EXPECT_EQ(fitted.base, stack().focus.position_at(w().focus_value())) << k.what;

        // A step of Swing towards 0 and one back: Swing is where it was, and so
        // is the whole plane.
        const bool positive = w().swing_value() > 0.0f;
        swing->forceActiveFocus();
        QTest::keyClick(&w().window(), positive ? Qt::Key_Left : Qt::Key_Right);
        QTest::keyClick(&w().window(), positive ? Qt::Key_Right : Qt::Key_Left);
        EXPECT_EQ(edit().plane, fitted) << k.what;
        EXPECT_EQ(plane_texts(), shown) << k.what;

        // One step of Tilt, towards 0: only the tilt moves.
        tilt->forceActiveFocus();
        QTest::keyClick(&w().window(), w().tilt_value() > 0.0f ? Qt::Key_Left : Qt::Key_Right);
        EXPECT_NE(edit().plane.slope_y, fitted.slope_y) << k.what;
        EXPECT_EQ(edit().plane.base, fitted.base) << k.what;
        EXPECT_EQ(edit().plane.slope_x, fitted.slope_x) << k.what;
        EXPECT_EQ(plane_texts()[0], shown[0]) << k.what;
        EXPECT_EQ(plane_texts()[2], shown[2]) << k.what;
        w().set_points_mode(false);
    }
}

// A pivot clicked far along a tilted plane puts the focus there beyond the
// stack, where the Focus slider stops at its end. The plane stays as it was,
// and a later touch of one slider changes only that slider's quantity.
TEST_F(Loaded, APivotBeyondTheStackKeepsThePlaneThroughLaterSliderTouches) {
    ASSERT_TRUE(show_window());
    QQuickItem* image = item_of(w(), "preview_image");
    QQuickItem* focus = slider_of(w(), "focus_slider");
    QQuickItem* tilt = slider_of(w(), "tilt_slider");
    QQuickItem* swing = slider_of(w(), "swing_slider");
    ASSERT_NE(image, nullptr);
    ASSERT_NE(focus, nullptr);
    ASSERT_NE(tilt, nullptr);
    ASSERT_NE(swing, nullptr);
    const auto click_image = [&](core::Vec2 p) {
        const core::Vec2 f = to_fractions(p.x, p.y, stack().width, stack().height);
        QTest::mouseClick(&w().window(), Qt::LeftButton, {},
                          image->mapToScene(QPointF(f.x * image->width(), f.y * image->height())).toPoint());
    };

    // Three points that tilt the plane along y, from frame 2 (of 4) above
    // the middle to frame 3.5 just below it, and swing it a little. The
    // plane is nearer than the first frame (0.3 m) near the top edge, and
    // farther than the last (1.5 m) a little below the third point.
    const std::vector<fixtures::DepthMark> marks{
        {{-0.3, -0.3}, 1.0f}, {{0.3, -0.3}, 1.25f}, {{0.0, 0.1}, 2.5f}};
    const struct {
        const char* what;
        core::Vec2 pivot;
        float focus_end;
    } cases[] = {
        {"nearer than the stack", {0.0, -0.7}, 0.0f},
        {"beyond the stack", {0.4, 0.32}, 3.0f},
    };
    for (const auto& k : cases) {
        paint_depth(marks);
        ASSERT_TRUE(renders([&] { handle_reset_plane(c()); })) << k.what;

        ASSERT_TRUE(click(w(), "points_button"));
        for (const fixtures::DepthMark& m : marks) {
            ASSERT_TRUE(renders([&] { click_image(m.at); })) << k.what;
        }
        ASSERT_EQ(edit().points.size(), marks.size()) << k.what;
        ASSERT_TRUE(click(w(), "pivot_button"));
        const core::FocusPlane fitted = edit().plane;
        EXPECT_TRUE(stays_unrendered([&] { click_image(k.pivot); })) << k.what;
        const core::FocusPlane pivoted = edit().plane;
        EXPECT_NEAR(pivoted.centre_y, k.pivot.y, 0.01) << k.what;
        for (const core::Vec2 p : {core::Vec2{0, 0}, core::Vec2{0.7, -0.4}, core::Vec2{-1, 0.6}}) {
            EXPECT_NEAR(pivoted.position_at(p.x, p.y), fitted.position_at(p.x, p.y), 1e-12) << k.what;
        }
        EXPECT_EQ(w().focus_value(), k.focus_end) << k.what;
        EXPECT_EQ(stack().focus.index_at(pivoted.base), k.focus_end) << k.what;
        EXPECT_NE(pivoted.base, stack().focus.position_at(k.focus_end)) << k.what;
        const std::vector<std::string> shown = plane_texts();

        // Swing one step and back: the whole plane is where it was.
        swing->forceActiveFocus();
        QTest::keyClick(&w().window(), Qt::Key_Right);
        QTest::keyClick(&w().window(), Qt::Key_Left);
        EXPECT_EQ(edit().plane, pivoted) << k.what;
        EXPECT_EQ(plane_texts(), shown) << k.what;

        // One step of Tilt: only the tilt moves, about the focus at the pivot.
        tilt->forceActiveFocus();
        QTest::keyClick(&w().window(), Qt::Key_Right);
        EXPECT_NE(edit().plane.slope_y, pivoted.slope_y) << k.what;
        EXPECT_EQ(edit().plane.base, pivoted.base) << k.what;
        EXPECT_EQ(edit().plane.slope_x, pivoted.slope_x) << k.what;
        EXPECT_EQ(plane_texts()[0], shown[0]) << k.what;
        EXPECT_EQ(plane_texts()[2], shown[2]) << k.what;
        const core::FocusPlane tilted = edit().plane;

        // A step of Focus into the stack: only the focus moves.
        focus->forceActiveFocus();
        QTest::keyClick(&w().window(), k.focus_end == 0.0f ? Qt::Key_Right : Qt::Key_Left);
        EXPECT_EQ(edit().plane.base, stack().focus.position_at(w().focus_value())) << k.what;
        EXPECT_NE(w().focus_value(), k.focus_end) << k.what;
        EXPECT_EQ(edit().plane.slope_y, tilted.slope_y) << k.what;
        EXPECT_EQ(edit().plane.slope_x, tilted.slope_x) << k.what;
    }
}

TEST_F(Loaded, ExtraDepthIsUsedAsSetAndReadsOffBelowAHundredthOfFive) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.04f, "off"}, {0.05f, "± 0.1 frames"}, {1.26f, "± 1.3 frames"}, {0.0f, "off"}};
    for (const auto& k : cases) {
        w().set_extra_depth(k.value);
        ASSERT_TRUE(renders([&] { handle_thickness_edited(c()); })) << k.value;
        EXPECT_EQ(edit().band, static_cast<double>(k.value));
        EXPECT_EQ(w().depth_text(), k.text);
    }
}

TEST_F(Loaded, SharpOutlinesChoosesTheDepthMapAndRenders) {
    w().set_sharp_outlines(false);
    ASSERT_TRUE(renders([&] { handle_sharp_outlines_edited(c()); }));
    EXPECT_FALSE(edit().sharp_outlines);
    w().set_sharp_outlines(true);
    ASSERT_TRUE(renders([&] { handle_sharp_outlines_edited(c()); }));
    EXPECT_TRUE(edit().sharp_outlines);
}

TEST_F(Loaded, OverlayIndexGivesTheKindAndSensitivityOnlyForPeaking) {
    const struct {
        std::int32_t index;
        std::uint32_t kind;
        float sensitivity;
    } cases[] = {{2, 2, 0.8f}, {1, 1, 0.0f}, {-1, 0, 0.0f}, {0, 0, 0.0f}, {3, 0, 0.0f}};
    w().set_sensitivity(0.8f);
    for (const auto& k : cases) {
        w().set_overlay_index(k.index);
        ASSERT_TRUE(renders([&] { handle_overlay_edited(c()); })) << k.index;
        ASSERT_TRUE(session_.state().overlay);
        EXPECT_EQ(session_.state().overlay->kind, k.kind) << k.index;
        EXPECT_EQ(session_.state().overlay->sensitivity, k.sensitivity) << k.index;
    }
}

TEST(Handlers, BeforeAnyStackOnlyTheOverlayChoiceIsStored) {
    Session session;
    ui::AppWindow& w = *session.window;
    w.set_overlay_index(2);
    w.set_sensitivity(0.3f);
    w.set_extra_depth(2.0f);
    w.set_points_mode(true);
    handle_overlay_edited(session.c);
    handle_thickness_edited(session.c);
    handle_sharp_outlines_edited(session.c);
    handle_image_clicked(session.c, 0.5f, 0.5f);
    handle_point_moved(session.c, 0, 0.5f, 0.5f);
    handle_point_removed(session.c, 0);
    handle_clear_points(session.c);
    handle_reset_plane(session.c);
    handle_plane_edited(session.c);
    settle(200);

    ASSERT_TRUE(session.state().overlay);
    EXPECT_EQ(session.state().overlay->kind, 2u);
    EXPECT_EQ(session.state().overlay->sensitivity, 0.3f);
    EXPECT_FALSE(session.state().edit);
    EXPECT_EQ(w.depth_text(), "");
    EXPECT_EQ(w.points().count(), 0);
    EXPECT_EQ(session.previews->load(), 0);
}

}  // namespace
}  // namespace quorel::controller::testing
