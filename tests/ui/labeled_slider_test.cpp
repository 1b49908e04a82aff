// The labelled slider's double-click reset, driven through the Tilt slider
// (reset value 0) of the real window.
#include "window_fixture.hpp"

#include <optional>

namespace quorel::ui::testing {
namespace {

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

enum class Step {
    Click,       // press and release on the handle's exact value: no change
    TrackClick,  // press and release on the track three quarters along: a change
    Key,         // one Right key step: a change
    CodeWrite,   // the controller writes 0.25
    Wait100,
    Wait600,
};

TEST_F(LabeledSliderTest, TwoClicksWithoutChangeWithin500msResetOnce) {
    struct Row {
        const char* name;
        float start;
        std::vector<Step> steps;
        int edited;                        // plane_edited raised in all
        std::optional<float> final_value;  // none: anything but the reset value
    };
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
        wait(600);  // no reset window left over from the row before
        forget_calls();
        for (const Step step : row.steps) {
            switch (step) {
            case Step::Click: click_at(point_of_value(slider)); break;
            case Step::TrackClick:
                click_at(slider->mapToScene(QPointF(slider->width() * 0.75, slider->height() / 2)));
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
        EXPECT_EQ(calls["plane_edited"], row.edited) << row.name;
        EXPECT_EQ(calls.size(), 1u) << row.name << ": only plane_edited";
        if (row.final_value) {
            EXPECT_EQ(app->tilt_value(), *row.final_value) << row.name;
        } else {
            EXPECT_NE(app->tilt_value(), 0.0f) << row.name;
        }
    }
}

TEST_F(LabeledSliderTest, DisabledSliderTakesNoClicks) {
    app->set_stack_loaded(false);
    app->set_tilt_value(0.5f);
    settle();
    for (int i = 0; i < 3; ++i) {
        click_at(point_of_value(slider));
    }
    click_at(slider->mapToScene(QPointF(slider->width() * 0.75, slider->height() / 2)));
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
    const Row rows[] = {{"focus_slider", "plane_edited", 4.0f},
                        {"swing_slider", "plane_edited", 0.0f},
                        {"depth_slider", "thickness_edited", 0.0f},
                        {"sensitivity_slider", "overlay_edited", 0.5f}};
    app->set_focus_value(1.0f);
    app->set_swing_value(1.0f);
    app->set_extra_depth(1.0f);
    app->set_sensitivity(0.9f);
    for (const Row& row : rows) {
        forget_calls();
        QQuickItem* labeled = find_one(window().contentItem(), row.name);
        ASSERT_NE(labeled, nullptr) << row.name;
        QQuickItem* inner = find_one(labeled, "slider");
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
