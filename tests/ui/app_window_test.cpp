// The window contract: start values, enabled rules, and callbacks that only the
// user's actions raise.
#include "window_fixture.hpp"

#include <QColor>

#include <cmath>
#include <thread>

namespace quorel::ui::testing {
namespace {

using AppWindowTest = WindowTest;

// Each getter is read right after the fixture builds the window, before any setter runs. An
// element whose "item" property is null has nothing created under it: with no stack, the colour
// line and pivot marker are absent and the placeholder is present.
TEST_F(AppWindowTest, FreshWindowHoldsTheStartValues) {
    EXPECT_EQ(app->window_title(), "Quorel");
    EXPECT_EQ(window().title(), "Quorel");
    EXPECT_FALSE(app->busy());
    EXPECT_FALSE(app->stack_loaded());
    EXPECT_EQ(app->status_text(), "");
    EXPECT_EQ(app->stack_info(), "No stack loaded.");
    EXPECT_EQ(app->colour_text(), "");
    EXPECT_EQ(app->focus_text(), "");
    EXPECT_EQ(app->tilt_text(), "");
    EXPECT_EQ(app->swing_text(), "");
    EXPECT_EQ(app->depth_text(), "");
    EXPECT_EQ(app->focus_max(), 1.0f);
    EXPECT_EQ(app->depth_max(), 1.0f);
    EXPECT_EQ(app->tilt_limit(), 1.0f);
    EXPECT_EQ(app->pivot_x(), 0.5f);
    EXPECT_EQ(app->pivot_y(), 0.5f);
    EXPECT_EQ(app->sensitivity(), 0.5f);
    EXPECT_EQ(app->focus_value(), 0.0f);
    EXPECT_EQ(app->tilt_value(), 0.0f);
    EXPECT_EQ(app->swing_value(), 0.0f);
    EXPECT_EQ(app->extra_depth(), 0.0f);
    EXPECT_TRUE(app->sharp_outlines());
    EXPECT_EQ(app->overlay_index(), 0);
    EXPECT_FALSE(app->points_mode());
    EXPECT_EQ(app->frames().count(), 0);
    EXPECT_EQ(app->points().count(), 0);
    EXPECT_TRUE(app->preview().isNull());
    // The summary element shows the same text that stack_info() returns.
    EXPECT_EQ(item("stack_summary")->property("text").toString(), "No stack loaded.");
    EXPECT_EQ(item("colour_line")->property("item").value<QObject*>(), nullptr);
    EXPECT_NE(item("placeholder")->property("item").value<QObject*>(), nullptr);
    EXPECT_EQ(item("pivot_marker")->property("item").value<QObject*>(), nullptr);
}

// Table-driven check: every row sets the three inputs and then checks each control's enabled state
// against the row's expected columns.
TEST_F(AppWindowTest, ControlsFollowTheEnabledRules) {
    // Open, export and clear each have their own column in the rows. The other nine controls all
    // follow the shared "plane" column.
    const char* const controls[] = {"open_button",   "export_button", "focus_slider",   "tilt_slider",
                                    "swing_slider",  "depth_slider",  "pivot_button",   "points_button",
                                    "reset_button",  "clear_button",  "outlines_switch", "overlay_combo"};
    // The first three fields are inputs and the last four are the expected enabled states.
    struct Row {
        bool stack_loaded;
        bool busy;
        int points;
        bool open, export_, plane, clear;  // plane: every plane, depth and overlay control
    };
    // From the rows: open needs the window not to be busy, export needs a loaded stack and not
    // busy, and plane needs a loaded stack only. Clear needs a loaded stack and at least one
    // point, so the last row keeps plane and clear on while busy turns open and export off.
    const Row rows[] = {
        {false, false, 0, true, false, false, false},
        {false, true, 0, false, false, false, false},
        {true, false, 0, true, true, true, false},
        {true, false, 2, true, true, true, true},
        {true, true, 1, false, false, true, true},
    };
    // The rows run one after another on the same window, so they also prove that controls turn off
    // again. For example, open_button, enabled by the fourth row, must turn off in the fifth once
    // busy.
    for (const Row& row : rows) {
        app->set_stack_loaded(row.stack_loaded);
        app->set_busy(row.busy);
        // The points are default-constructed FocusPoints, since only their count matters to the
        // rules.
        app->set_points(std::vector<FocusPoint>(static_cast<std::size_t>(row.points)));
        for (const char* name : controls) {
            const std::string control = name;
            // Any name other than the three special buttons takes the row's plane column.
            const bool expected = control == "open_button"     ? row.open
                                  : control == "export_button" ? row.export_
                                  : control == "clear_button"  ? row.clear
                                                               : row.plane;
            EXPECT_EQ(item(name)->isEnabled(), expected)
                << name << " with stack_loaded " << row.stack_loaded << ", busy " << row.busy << ", "
                << row.points << " points";
        }
    }
}

// A fresh window has no stack loaded, so the rule table's first row disables all of these
// controls. The clicks must neither raise a callback nor flip the two toggles they would otherwise
// change.
TEST_F(AppWindowTest, DisabledControlsIgnoreClicks) {
    for (const char* name : {"export_button", "reset_button", "clear_button", "pivot_button", "points_button",
                             "outlines_switch"}) {
        click(item(name));
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(app->points_mode());
    EXPECT_TRUE(app->sharp_outlines());
}

// One point is set so that clear_button is enabled too. settle() lets the new states reach the QML
// items before the clicks.
TEST_F(AppWindowTest, ButtonsRaiseTheirCallbackAndNothingElse) {
    app->set_stack_loaded(true);
    app->set_points({{0.5f, 0.5f, true}});
    settle();
    // Each button is paired with the single callback name it must raise.
    const std::pair<const char*, const char*> rows[] = {
        {"open_button", "open_stack"},
        {"export_button", "export_result"},
        {"clear_button", "clear_points"},
        {"reset_button", "reset_plane"},
        {"outlines_switch", "sharp_outlines_edited"},
    };
    for (const auto& [button, callback] : rows) {
        // The counts are emptied before every button, so the exact map comparison shows one call
        // of that name and nothing else.
        forget_calls();
        click(item(button));
        EXPECT_EQ(calls, (std::map<std::string, int>{{callback, 1}})) << button;
    }
    // The outlines switch started true, so its one click both raised the callback and turned the
    // value off.
    EXPECT_FALSE(app->sharp_outlines());
}

// Pivot is the starting mode. Each button is clicked twice, so the second click on an already
// active mode must keep that mode rather than toggle it back.
TEST_F(AppWindowTest, ModeButtonsSetPointsModeAndRaiseNothing) {
    app->set_stack_loaded(true);
    settle();
    QQuickItem* pivot = item("pivot_button");
    QQuickItem* points = item("points_button");
    EXPECT_TRUE(pivot->property("highlighted").toBool());
    EXPECT_FALSE(points->property("highlighted").toBool());
    // The pivot-mode hint is kept so the hint can be compared in each mode: it must differ in
    // points mode and return afterwards.
    const QString pivot_hint = item("mode_hint")->property("text").toString();

    const std::pair<QQuickItem*, bool> clicks[] = {{points, true}, {points, true}, {pivot, false}, {pivot, false}};
    for (const auto& [button, mode] : clicks) {
        click(button);
        EXPECT_EQ(app->points_mode(), mode);
        EXPECT_EQ(points->property("highlighted").toBool(), mode);
        EXPECT_EQ(pivot->property("highlighted").toBool(), !mode);
        EXPECT_EQ(item("mode_hint")->property("text").toString() == pivot_hint, !mode);
    }
    // Switching mode stays inside the window and reaches no callback.
    EXPECT_TRUE(calls.empty());
}

// The maxima are written before the values, so 4.25 and 3.0 are written into ranges that already
// reach 9.
TEST_F(AppWindowTest, SliderValuesWrittenFromCodeRaiseNothing) {
    app->set_stack_loaded(true);
    app->set_focus_max(9.0f);
    app->set_depth_max(9.0f);
    app->set_tilt_limit(2.0f);
    app->set_focus_value(4.25f);
    app->set_tilt_value(-1.5f);
    app->set_swing_value(0.75f);
    app->set_extra_depth(3.0f);
    app->set_sensitivity(0.25f);
    app->set_sharp_outlines(false);
    app->set_overlay_index(2);
    settle();
    EXPECT_EQ(app->focus_value(), 4.25f);
    EXPECT_EQ(app->tilt_value(), -1.5f);
    EXPECT_EQ(app->swing_value(), 0.75f);
    EXPECT_EQ(app->extra_depth(), 3.0f);
    EXPECT_EQ(slider_of("focus_slider")->property("value").toDouble(), 4.25);
    // The tilt range is symmetric around zero, so a limit of 2 gives the slider a lower end of -2.
    EXPECT_EQ(slider_of("tilt_slider")->property("from").toDouble(), -2.0);
    // The sensitivity slider exists only while overlay_index is 2, which is why that index is set
    // above. The slider is looked up inside its loader.
    EXPECT_EQ(find_one(item("sensitivity_loader"), "slider")->property("value").toDouble(), 0.25);
    EXPECT_TRUE(calls.empty());
}

// The overlay index is set to 2 so that the sensitivity slider exists to be dragged.
TEST_F(AppWindowTest, DraggingASliderRaisesItsCallbackAtEveryStep) {
    app->set_stack_loaded(true);
    app->set_overlay_index(2);
    // Every handle starts mid-track, so a drag to the right moves it at every step.
    app->set_focus_max(9.0f);
    app->set_depth_max(9.0f);
    app->set_focus_value(4.5f);
    app->set_extra_depth(4.5f);
    settle();
    // The three plane sliders share plane_edited, while depth and sensitivity each have their own
    // callback.
    const std::pair<const char*, const char*> rows[] = {
        {"focus_slider", "plane_edited"},   {"tilt_slider", "plane_edited"},
        {"swing_slider", "plane_edited"},   {"depth_slider", "thickness_edited"},
        {"sensitivity_slider", "overlay_edited"},
    };
    for (const auto& [name, callback] : rows) {
        forget_calls();
        QQuickItem* labeled = find_one(window().contentItem(), name);
        ASSERT_NE(labeled, nullptr) << name;
        QQuickItem* slider = find_one(labeled, "slider");
        // The press lands exactly where the handle shows the current value, so pressing alone must
        // not move the handle.
        QPointF at = point_of_value(slider);
        double last = slider->property("value").toDouble();
        press(at);
        // Looking up calls[callback] inserts a zero entry for that name, so from here on the map
        // holds exactly one key unless another callback fires.
        EXPECT_EQ(calls[callback], 0) << name << ": a press on the value itself changes nothing";
        // Four moves of 15 px to the right. Each move must raise the value and add one callback,
        // so after step n the count is n.
        for (int step = 1; step <= 4; ++step) {
            at.rx() += 15;
            move(at);
            const double now = slider->property("value").toDouble();
            EXPECT_GT(now, last) << name << " step " << step;
            EXPECT_EQ(calls[callback], step) << name << " step " << step;
            last = now;
        }
        release(at);
        // Only the name inserted above may be present, which proves the drag and release raised no
        // other callback.
        EXPECT_EQ(calls.size(), 1u) << name;
    }
    // Focus and depth started at 4.5 of 9, tilt and swing at the zero middle of their symmetric
    // ranges, and sensitivity at 0.5, so every drag to the right left a larger value.
    EXPECT_GT(app->focus_value(), 4.5f);
    EXPECT_GT(app->tilt_value(), 0.0f);
    EXPECT_GT(app->swing_value(), 0.0f);
    EXPECT_GT(app->extra_depth(), 4.5f);
    EXPECT_GT(app->sensitivity(), 0.5f);
}

// From the key steps: index 0 is "None", 1 is "Plane band" (shows a legend) and 2 is "Focus
// peaking" (shows the sensitivity slider).
TEST_F(AppWindowTest, OverlayChoiceShowsLegendOrSensitivityAndKeepsTheSensitivity) {
    app->set_stack_loaded(true);
    settle();
    QQuickItem* combo = item("overlay_combo");
    combo->forceActiveFocus();
    // Both lookups run afresh on every call, since the loaded items come and go as the overlay
    // choice changes.
    auto legend_exists = [&] { return item("overlay_legend")->property("item").value<QObject*>() != nullptr; };
    auto sensitivity_slider = [&] { return find_one(item("sensitivity_loader"), "slider"); };

    key(Qt::Key_Down);  // "Plane band"
    settle();
    EXPECT_EQ(app->overlay_index(), 1);
    EXPECT_TRUE(legend_exists());
    EXPECT_EQ(sensitivity_slider(), nullptr);

    key(Qt::Key_Down);  // "Focus peaking"
    settle();
    EXPECT_EQ(app->overlay_index(), 2);
    EXPECT_FALSE(legend_exists());
    ASSERT_NE(sensitivity_slider(), nullptr);
    EXPECT_EQ(sensitivity_slider()->property("value").toDouble(), 0.5);
    // Each combo step raises overlay_edited once: two Down steps give 2.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"overlay_edited", 2}}));

    // Three key steps of 0.1 on the slider itself: 0.5 → 0.8.
    sensitivity_slider()->forceActiveFocus();
    for (int i = 0; i < 3; ++i) {
        key(Qt::Key_Right);
    }
    EXPECT_NEAR(app->sensitivity(), 0.8f, 1e-6f);
    // The three key steps on the slider add three more calls: 2 + 3 = 5.
    EXPECT_EQ(calls["overlay_edited"], 5);

    combo->forceActiveFocus();
    key(Qt::Key_Up);
    // Two Up steps go back to "None" and add two more calls, 7 in total.
    key(Qt::Key_Up);  // "None"
    settle();
    EXPECT_EQ(app->overlay_index(), 0);
    EXPECT_FALSE(legend_exists());
    EXPECT_EQ(sensitivity_slider(), nullptr);
    EXPECT_NEAR(app->sensitivity(), 0.8f, 1e-6f);

    key(Qt::Key_Down);
    key(Qt::Key_Down);  // "Focus peaking" again
    settle();
    ASSERT_NE(sensitivity_slider(), nullptr);
    EXPECT_NEAR(sensitivity_slider()->property("value").toDouble(), 0.8, 1e-6);
    EXPECT_NEAR(app->sensitivity(), 0.8f, 1e-6f);
    // The last two Down steps bring the count to 9. The value 0.8 survived while the slider did
    // not exist, and the recreated slider shows it.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"overlay_edited", 9}}));
}

// The window uses the in-window menu bar. The loop checks the About entries both with no stack and
// while busy with a stack, when the open button is disabled.
TEST_F(AppWindowTest, MenuItemsRaiseTheirCallbackWithOrWithoutAStack) {
    ASSERT_FALSE(app->native_menu_bar());
    QQuickItem* bar = item("menu_bar");
    EXPECT_GE(bar->height(), 40.0);
    EXPECT_EQ(bar->y(), 0.0);
    for (const bool loaded : {false, true}) {
        app->set_stack_loaded(loaded);
        app->set_busy(loaded);
        const std::pair<const char*, const char*> rows[] = {{"License", "show_license"},
                                                            {"Third-Party Notices", "show_notice"}};
        for (const auto& [entry, callback] : rows) {
            forget_calls();
            // The About menu is opened again for every entry.
            QQuickItem* about = find_text(bar, QStringLiteral("About"));
            ASSERT_NE(about, nullptr);
            click(about);
            settle();
            QQuickItem* menu_item = find_text(window().contentItem(), QString::fromUtf8(entry));
            ASSERT_NE(menu_item, nullptr) << entry;
            click(menu_item);
            settle();
            EXPECT_EQ(calls, (std::map<std::string, int>{{callback, 1}})) << entry;
        }
    }
}

// A second window is built with make() and none of the fixture's handlers. Clicking the open
// button and the preview area must raise nothing in the fixture's counts.
TEST_F(AppWindowTest, CallbacksWithoutHandlersDoNothing) {
    auto made = AppWindow::make();
    ASSERT_TRUE(made.has_value());
    AppWindow& bare = **made;
    bare.window().show();
    // The clicks wait for exposure and polish, so that centre_of reads final geometry.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bare.window()));
    QQuickTest::qWaitForPolish(&bare.window());
    QTest::mouseClick(&bare.window(), Qt::LeftButton, {},
                      centre_of(find_one(bare.window().contentItem(), "open_button")));
    QTest::mouseClick(&bare.window(), Qt::LeftButton, {},
                      centre_of(find_one(bare.window().contentItem(), "preview_area")));
    EXPECT_TRUE(calls.empty());
}

TEST_F(AppWindowTest, WorkPostedFromAnotherThreadRunsOnlyWhileTheWindowExists) {
    // The helper posts from a separate thread. Queued to the context object, the lambda runs only
    // when that object's thread processes events, and join() makes sure the post is queued before
    // the helper returns.
    const auto post_status = [](QQuickWindow* context, AppWindow* target, QString text) {
        std::thread([=] {
            QMetaObject::invokeMethod(context, [=] { target->set_status_text(text); }, Qt::QueuedConnection);
        }).join();
    };
    post_status(&window(), app.get(), QStringLiteral("Loading frame 1 of 3…"));
    // The queued lambda has not run yet, because no events have been processed since the post.
    EXPECT_EQ(app->status_text(), "") << "not before the event loop runs it";
    QCoreApplication::processEvents();
    EXPECT_EQ(app->status_text(), "Loading frame 1 of 3…");

    auto made = AppWindow::make();
    ASSERT_TRUE(made.has_value());
    // The doomed window gets its own post and is destroyed before any event processing. Qt removes
    // events still queued for an object when that object is destroyed, so the lambda never runs.
    std::unique_ptr<AppWindow> doomed = std::move(*made);
    post_status(&doomed->window(), doomed.get(), QStringLiteral("too late"));
    doomed.reset();
    QCoreApplication::processEvents();  // the post is dropped, nothing touches the freed window
    // The live window keeps the text from the first post.
    EXPECT_EQ(app->status_text(), "Loading frame 1 of 3…");
}

TEST_F(AppWindowTest, WindowGivesItsNativeHandleAndScreen) {
    // The handle must be a real window id and the same one Qt reports for the QQuickWindow.
    EXPECT_NE(app->native_handle(), WId{0});
    EXPECT_EQ(app->native_handle(), window().winId());
    EXPECT_NE(app->screen(), nullptr);
}

TEST_F(AppWindowTest, ColourLineExistsWhileItsTextIsNotEmpty) {
    // A single space counts as text, so the line is created for it. Only the empty string removes
    // the line.
    const std::pair<const char*, bool> rows[] = {{"Colour: sRGB (assumed)", true}, {"", false}, {" ", true}};
    for (const auto& [text, exists] : rows) {
        app->set_colour_text(QString::fromUtf8(text));
        settle();
        EXPECT_EQ(item("colour_line")->property("item").value<QObject*>() != nullptr, exists) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace quorel::ui::testing
