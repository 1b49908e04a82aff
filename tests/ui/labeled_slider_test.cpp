// The labelled slider's double-click reset, driven through the Tilt slider
// (reset value 0) of the real window.
#include "window_fixture.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

namespace quorel::ui::testing {
namespace {

// The stack is loaded so the tilt slider is enabled. slider is the inner slider of the labelled
// tilt control.
class LabeledSliderTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        app->set_stack_loaded(true);
        settle();
        slider = slider_of("tilt_slider");
    }

    QQuickItem* slider = nullptr;
};

// The two waits fall on either side of the 500 ms reset window.
enum class Step {
    Click,       // press and release on the handle's exact value: no change
    TrackClick,  // press and release on the track a tenth along, clear of the handle: a change
    Key,         // one Right key step: a change
    CodeWrite,   // the controller writes 0.25
    Wait100,
    Wait600,
};

// From the rows: a click that leaves the value unchanged opens a 500 ms window, and a second such
// click inside it resets once. Code writes keep the window open. A user change closes it, and
// after a key change the next click only ends that change.
TEST_F(LabeledSliderTest, TwoClicksWithoutChangeWithin500msResetOnce) {
    struct Row {
        const char* name;
        float start;
        std::vector<Step> steps;
        int edited;                        // plane_edited raised in all
        std::optional<float> final_value;  // none: anything but the reset value
    };
    // In the key rows: click, Key, click only ends the change, so two more clicks are needed
    // before a reset. In the row starting at -0.5, the second click resets, the third opens a new
    // window and, after the code write, the fifth resets again.
    const Row rows[] = {
        {"two quick clicks reset", 0.5f, {Step::Click, Step::Wait100, Step::Click}, 1, 0.0f},
        {"already at the reset value", 0.0f, {Step::Click, Step::Click}, 0, 0.0f},
        {"within 1e-6 of the reset value", 5e-7f, {Step::Click, Step::Click}, 0, 5e-7f},
        {"600 ms apart", 0.5f, {Step::Click, Step::Wait600, Step::Click}, 0, 0.5f},
        {"600 ms apart, then a quick third", 0.5f, {Step::Click, Step::Wait600, Step::Click, Step::Click}, 1, 0.0f},
        {"three quick clicks reset on the second", 0.5f, {Step::Click, Step::Click, Step::Click}, 1, 0.0f},
        {"the third opens a new window", -0.5f, {Step::Click, Step::Click, Step::Click, Step::CodeWrite, Step::Click},
         2, 0.0f},
        {"a track click, then a click", 0.5f, {Step::TrackClick, Step::Click}, 1, std::nullopt},
        {"a key change between", 0.5f, {Step::Click, Step::Key, Step::Click}, 1, std::nullopt},
        {"a key change leaves the slider changing until a click", 0.5f,
         {Step::Click, Step::Key, Step::Click, Step::Click}, 1, std::nullopt},
        {"a key change between, then a quick pair", 0.5f,
         {Step::Click, Step::Key, Step::Click, Step::Click, Step::Click}, 2, 0.0f},
        {"a code write between", 0.5f, {Step::Click, Step::CodeWrite, Step::Click}, 1, 0.0f},
    };
    for (const Row& row : rows) {
        app->set_tilt_value(row.start);
        // The 600 ms wait outlasts the reset window, so nothing opened by the previous row carries
        // over.
        wait(600);  // no reset window left over from the row before
        forget_calls();
        for (const Step step : row.steps) {
            switch (step) {
            case Step::Click: click_at(point_of_value(slider)); break;
            case Step::TrackClick:
                click_at(slider->mapToScene(QPointF(slider->width() * 0.1, slider->height() / 2)));
                break;
            case Step::Key:
                slider->forceActiveFocus();
                key(Qt::Key_Right);
                break;
            case Step::CodeWrite: app->set_tilt_value(0.25f); break;
            case Step::Wait100: wait(100); break;
            case Step::Wait600: wait(600); break;
            }
        }
        // Reading calls["plane_edited"] inserts the key even when the count is 0, so a size of 1
        // means no other callback was raised.
        EXPECT_EQ(calls["plane_edited"], row.edited) << row.name;
        EXPECT_EQ(calls.size(), 1u) << row.name << ": only plane_edited";
        if (row.final_value) {
            EXPECT_EQ(app->tilt_value(), *row.final_value) << row.name;
        } else {
            EXPECT_NE(app->tilt_value(), 0.0f) << row.name;
        }
    }
}

// Where a pointer on the track puts the value of the slider (the handle's centre
// under the pointer), in the slider's own range.
double value_under(const QQuickItem* slider, QPointF scene) {
    const auto* handle = slider->property("handle").value<QQuickItem*>();
    const double x = slider->mapFromScene(scene).x();
    // Travel is how far the handle's centre can move: the available width minus the handle's
    // width.
    const double travel = slider->property("availableWidth").toDouble() - handle->width();
    // For example, leftPadding 6, a 20 px handle and availableWidth 220 give a travel of 200. A
    // pointer at x 116 gives (116 − 6 − 10) / 200 = 0.5, which is 0 on a -1 to 1 tilt range.
    const double position =
        std::clamp((x - slider->property("leftPadding").toDouble() - handle->width() / 2) / travel, 0.0, 1.0);
    const double from = slider->property("from").toDouble();
    return from + position * (slider->property("to").toDouble() - from);
}

QPointF handle_centre(const QQuickItem* slider) {
    // The scene point under the handle's middle, which is where the next clicks and drags start.
    return centre_of(slider->property("handle").value<QQuickItem*>());
}

// Presses a few pixels off the handle's centre, even ones released a little further along, must
// count as clicks on the handle. The value does not jump to the pointer, and the second click
// resets.
TEST_F(LabeledSliderTest, ClicksBesideTheHandlesCentreLeaveTheValueAndResetOnTheSecond) {
    struct Row {
        const char* name;
        QPointF press;    // from the handle's centre
        QPointF release;  // from the handle's centre
    };
    const Row rows[] = {
        {"5 px left", {-5, 0}, {-5, 0}},
        {"2 px right", {2, 0}, {2, 0}},
        {"5 px right and 4 px down", {5, 4}, {5, 4}},
        {"3 px right, released 5 px further right", {3, 0}, {8, 0}},
        {"4 px left, released 3 px further left", {-4, 0}, {-7, 0}},
    };
    for (const Row& row : rows) {
        app->set_tilt_value(0.5f);
        wait(600);
        forget_calls();
        for (int click = 1; click <= 2; ++click) {
            // The centre is read again before each click.
            const QPointF centre = handle_centre(slider);
            press(centre + row.press);
            // A move while held stays below the drag threshold, so the value must stay at 0.5.
            move((centre + row.press + centre + row.release) / 2);
            EXPECT_EQ(app->tilt_value(), 0.5f) << row.name << ", click " << click << " while held";
            release(centre + row.release);
            if (click == 1) {
                EXPECT_EQ(app->tilt_value(), 0.5f) << row.name;
                EXPECT_TRUE(calls.empty()) << row.name;
                // The 100 ms pause keeps the second click inside the 500 ms window.
                wait(100);
            }
        }
        EXPECT_EQ(app->tilt_value(), 0.0f) << row.name;
        EXPECT_EQ(calls, (std::map<std::string, int>{{"plane_edited", 1}})) << row.name;
    }
}

// The press lands 3 px right of the handle's centre. A 4 px move stays below the threshold, while
// a 16 px move starts the drag.
TEST_F(LabeledSliderTest, DragFromTheHandleFollowsThePointerPastTheThreshold) {
    app->set_tilt_value(0.0f);
    settle();
    const QPointF start = handle_centre(slider) + QPointF(3, 0);
    struct Step {
        double dx;  // from the press
        bool follows;
    };
    // The drag threshold is the platform's start drag distance, 10 px here.
    const Step steps[] = {{4, false}, {16, true}, {40, true}, {24, true}, {-30, true}, {-27, true}};
    press(start);
    int edited = 0;
    for (const Step& step : steps) {
        const QPointF at = start + QPointF(step.dx, 0);
        move(at);
        if (step.follows) {
            ++edited;
            // Every move that follows the pointer raises one plane_edited.
            EXPECT_NEAR(app->tilt_value(), value_under(slider, at), 1e-6) << step.dx;
        } else {
            EXPECT_EQ(app->tilt_value(), 0.0f) << step.dx;
        }
        EXPECT_EQ(calls["plane_edited"], edited) << step.dx;
    }
    // end is the last step's point, so the release adds no further movement.
    const QPointF end = start + QPointF(steps[std::size(steps) - 1].dx, 0);
    release(end);
    const float dragged = app->tilt_value();
    EXPECT_NEAR(dragged, value_under(slider, end), 1e-6);
    // The release ended a change: a click right after it opens a reset window
    // rather than closing one.
    click_at(handle_centre(slider));
    // The click only opened a window, so it leaves the value and the edit count as they were.
    EXPECT_EQ(app->tilt_value(), dragged);
    EXPECT_EQ(calls, (std::map<std::string, int>{{"plane_edited", edited}}));
}

// With no stack, three clicks on the value (which would reset) and a track click (which would
// change the value) must all be ignored.
TEST_F(LabeledSliderTest, DisabledSliderTakesNoClicks) {
    app->set_stack_loaded(false);
    app->set_tilt_value(0.5f);
    settle();
    for (int i = 0; i < 3; ++i) {
        click_at(point_of_value(slider));
    }
    click_at(slider->mapToScene(QPointF(slider->width() * 0.1, slider->height() / 2)));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(app->tilt_value(), 0.5f);
}

TEST_F(LabeledSliderTest, ResetValuesFollowEachSlider) {
    app->set_focus_max(8.0f);
    app->set_depth_max(8.0f);
    app->set_overlay_index(2);
    settle();
    struct Row {
        const char* name;
        const char* callback;
        float reset;
    };
    // With focus_max 8, focus resets to 4. Swing and depth reset to 0, and sensitivity resets to
    // 0.5.
    const Row rows[] = {{"focus_slider", "plane_edited", 4.0f},
                        {"swing_slider", "plane_edited", 0.0f},
                        {"depth_slider", "thickness_edited", 0.0f},
                        {"sensitivity_slider", "overlay_edited", 0.5f}};
    // Every slider starts away from its reset value, so each double click changes the value and
    // raises exactly one callback.
    app->set_focus_value(1.0f);
    app->set_swing_value(1.0f);
    app->set_extra_depth(1.0f);
    app->set_sensitivity(0.9f);
    for (const Row& row : rows) {
        forget_calls();
        QQuickItem* labeled = find_one(window().contentItem(), row.name);
        ASSERT_NE(labeled, nullptr) << row.name;
        QQuickItem* inner = find_one(labeled, "slider");
        // The two clicks come with no wait between them, well inside the reset window.
        click_at(point_of_value(inner));
        click_at(point_of_value(inner));
        EXPECT_EQ(inner->property("value").toDouble(), row.reset) << row.name;
        EXPECT_EQ(calls, (std::map<std::string, int>{{row.callback, 1}})) << row.name;
    }
    EXPECT_EQ(app->focus_value(), 4.0f);
    EXPECT_EQ(app->sensitivity(), 0.5f);
}

}  // namespace
}  // namespace quorel::ui::testing
