// The frame of the window: column widths, inner widths, the frame list's rows,
// the palette roles and what grows when a text or a conditional element does.
#include "window_fixture.hpp"

#include <QApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QWheelEvent>

#include <cmath>
#include <string>

namespace quorel::ui::testing {
namespace {

using LayoutTest = WindowTest;

// These helpers give the scene position of an element's top-left corner.
double scene_x(const QQuickItem* element) { return element->mapToScene(QPointF(0, 0)).x(); }
double scene_y(const QQuickItem* element) { return element->mapToScene(QPointF(0, 0)).y(); }

TEST_F(LayoutTest, WindowStartsAtItsPreferredSizeAndKeepsItsMinimum) {
    EXPECT_EQ(window().size(), QSize(1400, 900));
    EXPECT_EQ(window().minimumSize(), QSize(960, 700));
    EXPECT_EQ(window().maximumSize(), QSize((1 << 24) - 1, (1 << 24) - 1));  // no maximum
    // Tall and wide texts must not raise the window's minimum size.
    app->set_stack_info(QStringLiteral("A very long summary\nwith\nmany\nlines"));
    app->set_status_text(QString(2000, QLatin1Char('x')));
    settle();
    EXPECT_EQ(window().minimumSize(), QSize(960, 700));
}

// The columns have fixed widths, left 260 and right 300, and the preview takes the rest. For
// example, 960 gives a 400 px preview and 2000 gives 1440.
TEST_F(LayoutTest, PreviewAreaTakesWhatTheFixedColumnsLeave) {
    const QSize sizes[] = {{960, 700}, {1400, 900}, {2000, 1200}};
    for (const QSize size : sizes) {
        window().resize(size);
        settle();
        const double bar = item("menu_bar")->height();
        EXPECT_GE(bar, 40.0);
        // All three columns start under the menu bar and take the rest of the window's height.
        const double row_height = size.height() - bar;
        struct Cell {
            const char* name;
            double x, width;
        };
        const Cell cells[] = {{"left_column", 0, 260},
                              {"preview_area", 260, size.width() - 560.0},
                              {"right_column", size.width() - 300.0, 300}};
        for (const Cell& cell : cells) {
            QQuickItem* element = item(cell.name);
            EXPECT_EQ(scene_x(element), cell.x) << cell.name << " at " << size.width();
            EXPECT_EQ(element->width(), cell.width) << cell.name << " at " << size.width();
            EXPECT_EQ(scene_y(element), bar) << cell.name;
            EXPECT_EQ(element->height(), row_height) << cell.name << " at " << size.height();
        }
    }
}

// The About item's label is centred on the bar within half a pixel, and once opened its highlight
// covers the bar exactly.
TEST_F(LayoutTest, InWindowMenuBarCentresItsItem) {
    const QQuickItem* bar = item("menu_bar");
    QQuickItem* about = find_text(window().contentItem(), QStringLiteral("About"));
    ASSERT_NE(about, nullptr);
    const auto* label = about->property("contentItem").value<QQuickItem*>();
    const auto* highlight = about->property("background").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    ASSERT_NE(highlight, nullptr);
    const double middle = scene_y(bar) + bar->height() / 2;
    // The item spans the bar, so its label sits on the bar's centre line and
    // its highlight, when open, fills the bar's height.
    EXPECT_EQ(scene_y(about), scene_y(bar));
    EXPECT_EQ(about->height(), bar->height());
    EXPECT_NEAR(scene_y(label) + label->height() / 2, middle, 0.5);
    click(about);
    settle();
    EXPECT_TRUE(highlight->isVisible());
    EXPECT_EQ(scene_y(highlight), scene_y(bar));
    EXPECT_EQ(highlight->height(), bar->height());
    // Escape closes the menu opened above.
    QTest::keyClick(&window(), Qt::Key_Escape);
}

// A second Main.qml window is built with native_menu_bar already true at creation. The platform
// menu is loaded and the in-window bar is not, so the columns start at 0 and fill the whole 900 px
// height.
TEST_F(LayoutTest, NativeMenuBarLeavesTheWholeWindowToTheColumns) {
    QQmlComponent component(&app->engine(), QUrl(QStringLiteral("qrc:/Quorel/Main.qml")));
    std::unique_ptr<QObject> made(component.createWithInitialProperties({{QStringLiteral("native_menu_bar"), true}}));
    auto* native = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_NE(native, nullptr) << component.errorString().toStdString();
    native->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(native));
    QQuickTest::qWaitForPolish(native);
    EXPECT_NE(find_one(native->contentItem(), "platform_menu")->property("item").value<QObject*>(), nullptr);
    EXPECT_EQ(find_one(native->contentItem(), "menu_bar")->property("item").value<QObject*>(), nullptr);
    for (const char* name : {"left_column", "preview_area", "right_column"}) {
        const QQuickItem* cell = find_one(native->contentItem(), name);
        EXPECT_EQ(scene_y(cell), 0.0) << name;
        EXPECT_EQ(cell->height(), 900.0) << name;
    }
    EXPECT_EQ(native->minimumSize(), QSize(960, 700));
}

// Column padding is 8 px on each side, giving 260 − 16 = 244 on the left and 300 − 16 = 284 on the
// right. Group boxes add 10 px on each side, giving 264.
TEST_F(LayoutTest, ColumnItemsTakeTheInnerWidths) {
    app->set_status_text(QStringLiteral("Loaded in 1.0 s."));
    app->set_overlay_index(2);
    settle();
    struct Row {
        const char* name;
        double x, width;  // x from the window's left edge
    };
    // The right column's left edge in scene coordinates.
    const double right = window().width() - 300.0;
    const Row rows[] = {
        {"open_button", 8, 244},          {"stack_summary", 8, 244},
        {"frame_list", 8, 244},           {"export_button", right + 8, 284},
        // Inside a group box: the column's 8 px, then 10 px into the box.
        {"status_line", right + 8, 284},  {"focus_slider", right + 18, 264},
        {"depth_slider", right + 18, 264}, {"mode_hint", right + 18, 264},
        {"outlines_switch", right + 18, 264}, {"overlay_combo", right + 18, 264},
        {"sensitivity_slider", right + 18, 264},
        // Two-button rows: (264 − 6) / 2 each, whatever the texts.
        {"pivot_button", right + 18, 129},   {"points_button", right + 18 + 135, 129},
        {"clear_button", right + 18, 129},   {"reset_button", right + 18 + 135, 129},
    };
    for (const Row& row : rows) {
        QQuickItem* element = item(row.name);
        ASSERT_NE(element, nullptr) << row.name;
        EXPECT_EQ(scene_x(element), row.x) << row.name;
        EXPECT_EQ(element->width(), row.width) << row.name;
    }
    // Every group box spans the right column's inner width and has 6 px corners.
    for (QQuickItem* box : find_all(window().contentItem(), QStringLiteral("group_box"))) {
        EXPECT_EQ(scene_x(box), right + 8);
        EXPECT_EQ(box->width(), 284.0);
        EXPECT_EQ(box->property("radius").toDouble(), 6.0);
    }
    // The left column starts 8 px below the menu bar.
    EXPECT_EQ(scene_y(item("open_button")), item("menu_bar")->height() + 8);
}

// Rows are 22 px high and 244 px wide. The name gets 244 − 4 − 12 − 8 minus the distance's width,
// which leaves 228 when the distance is hidden and its 8 px gap goes with it.
TEST_F(LayoutTest, FrameRowsGiveTheNameWhatTheDistanceLeaves) {
    app->set_frames({{QStringLiteral("0.35 m"), QStringLiteral("IMG_0001.tif")},
                     {QString(), QStringLiteral("IMG_0002.tif")}});
    settle();
    const std::vector<QQuickItem*> rows = find_all(item("frame_list"), QStringLiteral("frame_row"));
    ASSERT_EQ(rows.size(), 2u);
    for (QQuickItem* row : rows) {
        EXPECT_EQ(row->height(), 22.0);
        EXPECT_EQ(row->width(), 244.0);
    }
    EXPECT_EQ(rows[1]->y() - rows[0]->y(), 22.0);
    QQuickItem* distance = find_one(rows[0], "frame_distance");
    const double distance_width = distance->width();
    EXPECT_GT(distance_width, 0.0);
    // The layout gives the text its natural width, rounded up to a whole pixel.
    EXPECT_EQ(distance->width(), std::ceil(distance->implicitWidth()));
    EXPECT_EQ(find_one(rows[0], "frame_name")->width(), 244 - 4 - 12 - 8 - distance_width);
    EXPECT_EQ(find_one(rows[0], "frame_name")->mapToItem(rows[0], QPointF(0, 0)).x(), 4.0);
    // The distance ends 12 px before the row's right edge.
    EXPECT_EQ(distance->mapToItem(rows[0], QPointF(0, 0)).x() + distance_width, 244.0 - 12);
    EXPECT_FALSE(find_one(rows[1], "frame_distance")->isVisible());
    EXPECT_EQ(find_one(rows[1], "frame_name")->width(), 228.0);

    // The row items found earlier are reused here, so replace_rows must update the existing rows
    // in place.
    app->frames().replace_rows({{QString(), QStringLiteral("IMG_0001.tif")},
                                {QStringLiteral("0.40 m"), QStringLiteral("IMG_0002.tif")}});
    settle();
    EXPECT_EQ(find_one(rows[0], "frame_name")->width(), 228.0);
    EXPECT_TRUE(find_one(rows[1], "frame_distance")->isVisible());
}

// Before the first load, the three titles are bold and drawn at half of the foreground's 230
// alpha.
TEST_F(LayoutTest, GroupTitlesAreDimmedUntilTheFirstLoad) {
    const std::vector<QQuickItem*> titles = find_all(window().contentItem(), QStringLiteral("group_title"));
    ASSERT_EQ(titles.size(), 3u);
    for (QQuickItem* title : titles) {
        const auto colour = title->property("color").value<QColor>();
        // For example, 230 / 255 × 0.5 is about 0.45, and the tolerance allows one step of 8-bit
        // alpha.
        EXPECT_NEAR(colour.alphaF(), 230.0 / 255.0 * 0.5, 1.0 / 255.0);
        EXPECT_EQ(title->property("font").value<QFont>().weight(), QFont::Bold);
    }
    app->set_stack_loaded(true);
    for (QQuickItem* title : titles) {
        EXPECT_EQ(title->property("color").value<QColor>(), QColor(0, 0, 0, 230));
    }
}

// A dark platform window colour (0x20) and a light one (0xEF) each map to fixed role colours. The
// status line uses the foreground at 70 % of its alpha.
TEST_F(LayoutTest, PaletteRolesFollowThePlatformScheme) {
    const QPalette original = QApplication::palette();
    struct Row {
        QColor window_colour;  // the platform's
        QColor background, alternate, border, foreground;
    };
    const Row rows[] = {
        {QColor(0x20, 0x20, 0x20), QColor(0x1C, 0x1C, 0x1C), QColor(0x2C, 0x2C, 0x2C), QColor(255, 255, 255, 20),
         QColor(255, 255, 255)},
        {QColor(0xEF, 0xEF, 0xEF), QColor(0xFA, 0xFA, 0xFA), QColor(0xF0, 0xF0, 0xF0), QColor(0, 0, 0, 115),
         QColor(0, 0, 0, 230)},
    };
    app->set_stack_loaded(true);
    // Setting the application palette switches the scheme. The original palette is restored at the
    // end, so later tests see the platform's own palette.
    for (const Row& row : rows) {
        QPalette palette = original;
        palette.setColor(QPalette::Window, row.window_colour);
        QApplication::setPalette(palette);
        settle();
        EXPECT_EQ(window().color(), row.background);
        QQuickItem* box = find_all(window().contentItem(), QStringLiteral("group_box")).front();
        EXPECT_EQ(box->property("color").value<QColor>(), row.alternate);
        EXPECT_EQ(box->property("border").value<QObject*>()->property("color").value<QColor>(), row.border);
        EXPECT_EQ(item("stack_summary")->property("color").value<QColor>(), row.foreground);
        QColor faint = row.foreground;
        faint.setAlphaF(row.foreground.alphaF() * 0.7f);
        EXPECT_NEAR(item("status_line")->property("color").value<QColor>().alphaF(), faint.alphaF(), 1.0 / 255.0);
    }
    QApplication::setPalette(original);
}

// The colour line pushes the frame list down by its height plus 8 px spacing and shortens the list
// by the same amount. A wrapping status grows upwards, lifting the export button while the group
// boxes stay put.
TEST_F(LayoutTest, GrowingTextsPushTheFrameListAndTheExportButton) {
    const double list_y = scene_y(item("frame_list"));
    const double list_height = item("frame_list")->height();
    app->set_colour_text(QStringLiteral("Colour: Display P3 (assumed) → sRGB IEC61966-2.1"));
    settle();
    const auto* line = item("colour_line")->property("item").value<QQuickItem*>();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(scene_y(item("frame_list")), list_y + line->height() + 8);
    EXPECT_EQ(item("frame_list")->height(), list_height - line->height() - 8);

    const std::vector<QQuickItem*> boxes = find_all(window().contentItem(), QStringLiteral("group_box"));
    const double box_y = scene_y(boxes.back());
    const double export_y = scene_y(item("export_button"));
    app->set_status_text(QStringLiteral("Export failed: writing /a/very/long/path/of/the/stack_quorel.tif: "
                                        "the disk is full, and this message goes on to wrap over several lines"));
    settle();
    EXPECT_GT(item("status_line")->height(), 40.0);
    EXPECT_LT(scene_y(item("export_button")), export_y);
    EXPECT_EQ(scene_y(boxes.back()), box_y);
    // The status line's bottom stays 8 px above the window's bottom.
    EXPECT_EQ(scene_y(item("status_line")) + item("status_line")->height(), window().height() - 8);
}

// Points mode and overlay 2 make the groups as tall as they get. They overflow and scroll at 960 ×
// 700 and fit at 1400 × 900.
TEST_F(LayoutTest, EveryControlOfTheRightColumnCanBeReached) {
    app->set_stack_loaded(true);
    app->set_points_mode(true);  // the longer mode hint
    app->set_overlay_index(2);   // and the Sensitivity slider below the combo box
    app->set_status_text(QStringLiteral("Loaded in 1.0 s."));
    struct Row {
        QSize size;
        bool groups_fit;
    };
    const Row rows[] = {{{960, 700}, false}, {{1400, 900}, true}};
    // The test is true only when the element's whole scene rectangle lies inside outer.
    const auto inside = [](const QRectF& outer, const QQuickItem* element) {
        return outer.contains(element->mapRectToScene(QRectF(0, 0, element->width(), element->height())));
    };
    for (const Row& row : rows) {
        const std::string at = std::to_string(row.size.width()) + " x " + std::to_string(row.size.height());
        window().resize(row.size);
        settle();

        // The export button and the status line keep their places at the bottom.
        const QRectF whole(QPointF(0, 0), QSizeF(row.size));
        EXPECT_TRUE(inside(whole, item("export_button"))) << at;
        EXPECT_EQ(scene_y(item("status_line")) + item("status_line")->height(), row.size.height() - 8.0) << at;
        // The status line sits 12 px below the export button.
        EXPECT_EQ(scene_y(item("status_line")), scene_y(item("export_button")) + item("export_button")->height() + 12)
            << at;
        forget_calls();
        click(item("export_button"));
        EXPECT_EQ(calls, (std::map<std::string, int>{{"export_result", 1}})) << at;

        // The groups start below the column's padding, scrolled to their top
        // (also after the row before scrolled them down); where they fit they
        // take their natural height and nothing scrolls.
        QQuickItem* groups = item("groups_view");
        ASSERT_NE(groups, nullptr);
        const QRectF view = groups->mapRectToScene(QRectF(0, 0, groups->width(), groups->height()));
        EXPECT_EQ(scene_y(find_all(groups, QStringLiteral("group_title")).front()), view.top()) << at;
        const double content = groups->property("contentHeight").toDouble();
        EXPECT_EQ(view.top(), item("menu_bar")->height() + 8) << at;
        EXPECT_EQ(groups->height() == content, row.groups_fit) << at;
        EXPECT_EQ(inside(view, item("sensitivity_slider")), row.groups_fit) << at;
        // A turn of the wheel over the groups scrolls them only where they overflow.
        for (int turn = 0; turn == 0 || (turn < 20 && !inside(view, item("sensitivity_slider"))); ++turn) {
            QWheelEvent wheel(view.center(), window().mapToGlobal(view.center()), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            wheel.setTimestamp(static_cast<quint64>(1000 + 200 * turn));  // a flick needs time to pass
            QCoreApplication::sendEvent(&window(), &wheel);
            // Each check waits until the view has stopped moving, so it reads the settled
            // position.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !groups->property("moving").toBool(); })) << at;
        }
        EXPECT_TRUE(inside(view, item("sensitivity_slider"))) << at;
        if (row.groups_fit) {
            EXPECT_EQ(groups->property("contentY").toDouble(), 0.0) << at;
        }
        forget_calls();
        QQuickItem* sensitivity = find_one(item("sensitivity_slider"), "slider");
        // A click 90 % along the track must push the sensitivity above 0.8. It is set back to 0.5
        // so the next row starts from the same value.
        click_at(sensitivity->mapToScene(QPointF(sensitivity->width() * 0.9, sensitivity->height() / 2)));
        EXPECT_EQ(calls, (std::map<std::string, int>{{"overlay_edited", 1}})) << at;
        EXPECT_GT(app->sensitivity(), 0.8f) << at;
        app->set_sensitivity(0.5f);
    }
}

// At 960 × 700 the groups overflow, as the assertion checks. Tabbing forward from the first slider
// to the last, then backward with Shift, must keep every focused control wholly inside the view.
TEST_F(LayoutTest, TabScrollsTheFocusedControlIntoView) {
    app->set_stack_loaded(true);
    app->set_points_mode(true);
    app->set_overlay_index(2);
    window().resize(960, 700);
    settle();
    QQuickItem* groups = item("groups_view");
    ASSERT_LT(groups->height(), groups->property("contentHeight").toDouble());
    const QRectF view = groups->mapRectToScene(QRectF(0, 0, groups->width(), groups->height()));
    QQuickItem* first = slider_of("focus_slider");
    QQuickItem* last = slider_of("sensitivity_slider");
    first->forceActiveFocus();
    struct Pass {
        Qt::KeyboardModifiers modifiers;
        QQuickItem* until;
    };
    for (const Pass pass : {Pass{Qt::NoModifier, last}, Pass{Qt::ShiftModifier, first}}) {
        // At most 30 presses per pass, so a focus chain that never reaches its target ends the
        // loop, and the check after it fails.
        for (int press = 0; press < 30 && !pass.until->hasActiveFocus(); ++press) {
            QTest::keyClick(&window(), Qt::Key_Tab, pass.modifiers);
            settle();
            QQuickItem* focused = window().activeFocusItem();
            ASSERT_NE(focused, nullptr);
            const QRectF area = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
            EXPECT_TRUE(view.contains(area)) << focused->metaObject()->className() << " at " << area.y();
        }
        EXPECT_TRUE(pass.until->hasActiveFocus());
    }
}

}  // namespace
}  // namespace quorel::ui::testing
