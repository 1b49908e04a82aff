// The preview area: fitting the image, clicks as fractions of it, the point
// discs' drags and removals. The fit and click rules are checked on an
// 800 × 600 area of its own; the discs on the real window, whose controller
// side writes rows back during a drag.
#include "window_fixture.hpp"

#include <QQmlComponent>
#include <QSignalSpy>

#include <algorithm>
#include <cmath>

namespace quorel::ui::testing {
namespace {

class PreviewAreaTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The component is built from the resource file, and qobject_cast gives null if creation
        // failed or the root is not an item; the assertion then prints the component's errors.
        QQmlComponent component(&app->engine(), QUrl(QStringLiteral("qrc:/Quorel/PreviewArea.qml")));
        area.reset(qobject_cast<QQuickItem*>(component.create()));
        ASSERT_NE(area, nullptr) << component.errorString().toStdString();
        // Host and area share the same 800 × 600 size, so area coordinates equal window
        // coordinates; every click row below depends on this.
        host.resize(800, 600);
        area->setParentItem(host.contentItem());
        area->setSize(QSizeF(800, 600));
        host.show();
        // Mouse events are only delivered once the window is exposed, so the tests must wait for
        // it here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    // The area is released while the host window still exists, so the item never outlives the
    // window that holds it.
    void TearDown() override { area.reset(); }

    // The shown image's rectangle: x, y, width, height.
    std::vector<double> shown() const {
        // The order is x, y, width and height in area coordinates, and the tests index it that
        // way.
        return {area->property("shown_x").toDouble(), area->property("shown_y").toDouble(),
                area->property("shown_width").toDouble(), area->property("shown_height").toDouble()};
    }

    QQuickWindow host;
    std::unique_ptr<QQuickItem> area;
};

// With no image the fitted aspect is 1.5, which is wider than the area's 4:3. Width is therefore
// the limit: 800 wide, 800 / 1.5 ≈ 533.33 high, centred at y ≈ 33.33.
TEST_F(PreviewAreaTest, EmptyPreviewIsFittedWithAspectOneAndAHalf) {
    const std::vector<double> rect = shown();
    EXPECT_DOUBLE_EQ(rect[0], 0.0);
    EXPECT_DOUBLE_EQ(rect[1], (600.0 - 800.0 / 1.5) * 0.5);
    EXPECT_DOUBLE_EQ(rect[2], 800.0);
    EXPECT_DOUBLE_EQ(rect[3], 800.0 / 1.5);
}

TEST_F(PreviewAreaTest, ClicksBecomeFractionsOfTheShownImageWithInclusiveBounds) {
    struct Row {
        QSize preview;  // empty: no preview yet
        QPoint click;
        bool raised;
        double u, v;
    };
    // A 1600 square fits as 600 × 600 at x = 100, so x from 100 to 700 hits, both ends included
    // (700 gives u = 600 / 600 = 1.0), and 99 and 701 miss. An empty preview spans y ≈ 33.33 to
    // 566.67, so y = 20 misses, and (400, 300) gives (400 / 800, 266.67 / 533.33) = (0.5, 0.5).
    const Row rows[] = {
        {{}, {400, 20}, false, 0, 0},        // the bar above the empty image
        {{}, {400, 300}, true, 0.5, 0.5},
        {{1600, 1600}, {100, 0}, true, 0.0, 0.0},
        {{1600, 1600}, {99, 0}, false, 0, 0},
        {{1600, 1600}, {700, 300}, true, 1.0, 0.5},
        {{1600, 1600}, {701, 300}, false, 0, 0},
        {{1600, 800}, {0, 100}, true, 0.0, 0.0},  // 800 × 400 at (0, 100)
        {{1600, 800}, {799, 499}, true, 799.0 / 800.0, 399.0 / 400.0},
        {{1600, 800}, {400, 99}, false, 0, 0},
    };
    for (const Row& row : rows) {
        // A null image stands for no preview, which brings back the 1.5 aspect.
        QImage image;
        if (!row.preview.isEmpty()) {
            image = QImage(row.preview, QImage::Format_RGBA8888);
            image.fill(Qt::gray);
        }
        area->setProperty("preview", QVariant::fromValue(image));
        // A fresh spy for each row keeps the signal count per row.
        QSignalSpy clicked(area.get(), SIGNAL(image_clicked(double,double)));
        QTest::mouseClick(&host, Qt::LeftButton, {}, row.click);
        // The check is ASSERT rather than EXPECT, so a missing signal stops the test before
        // clicked[0] is read.
        ASSERT_EQ(clicked.size(), row.raised ? 1 : 0) << row.click.x() << "," << row.click.y();
        if (row.raised) {
            EXPECT_DOUBLE_EQ(clicked[0][0].toDouble(), row.u);
            EXPECT_DOUBLE_EQ(clicked[0][1].toDouble(), row.v);
        }
    }
    // The last row's 2:1 image fills the full 800 width, so the shown rectangle starts at x = 0.
    EXPECT_DOUBLE_EQ(shown()[0], 0.0);
}

// On the bare image a right click raises nothing, and Control does not stop a left click from
// raising image_clicked. On a disc, by contrast, both of these remove the point.
TEST_F(PreviewAreaTest, RightAndControlClicksOnTheImage) {
    QSignalSpy clicked(area.get(), SIGNAL(image_clicked(double,double)));
    QTest::mouseClick(&host, Qt::RightButton, {}, QPoint(400, 300));
    EXPECT_EQ(clicked.size(), 0);
    QTest::mouseClick(&host, Qt::LeftButton, Qt::ControlModifier, QPoint(400, 300));
    EXPECT_EQ(clicked.size(), 1);
}

// This fixture uses the real window with a 1200 × 800 preview (aspect 1.5) and two points whose
// third fields differ.
class PointMarkerTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        QImage image(QSize(1200, 800), QImage::Format_RGBA8888);
        image.fill(Qt::darkGreen);
        app->set_preview(image);
        app->set_stack_loaded(true);
        app->set_points({{0.25f, 0.5f, true}, {0.9f, 0.1f, false}});
        // settle lets the QML create the marker delegates before they are looked up.
        settle();
        preview = item("preview_area");
    }

    // Tests index this list as if it follows the row order.
    std::vector<QQuickItem*> discs() const { return find_all(preview, QStringLiteral("point_marker")); }

    QPointF disc_centre(int index) const {
        const QQuickItem* disc = discs().at(static_cast<std::size_t>(index));
        // Local (7, 7) is taken as the disc's centre in scene coordinates.
        return disc->mapToScene(QPointF(7, 7));
    }

    double shown(const char* name) const { return preview->property(name).toDouble(); }

    QQuickItem* preview = nullptr;
};

TEST_F(PointMarkerTest, DiscsSitOnTheirPointsInTheirColours) {
    const std::vector<QQuickItem*> found = discs();
    ASSERT_EQ(found.size(), 2u);
    // The row holds 0.9f, so double{0.9f} widens that float. The expected point then matches what
    // the QML computed from the stored value to within 1e-9, not merely approximately to decimal
    // 0.9.
    const QPointF expected = preview->mapToScene(
        QPointF(shown("shown_x") + double{0.9f} * shown("shown_width"),
                shown("shown_y") + double{0.1f} * shown("shown_height")));
    EXPECT_NEAR(disc_centre(1).x(), expected.x(), 1e-9);
    EXPECT_NEAR(disc_centre(1).y(), expected.y(), 1e-9);
    // A true third field gives green and a false one gives amber. Replacing rows of the same
    // length recolours the existing disc, so found[1] is still valid.
    EXPECT_EQ(found[0]->property("color").value<QColor>(), QColor(0x3C, 0xD2, 0x5A));
    EXPECT_EQ(found[1]->property("color").value<QColor>(), QColor(0xFF, 0xB0, 0x00));
    app->points().replace_rows({{0.25f, 0.5f, true}, {0.9f, 0.1f, true}});
    EXPECT_EQ(found[1]->property("color").value<QColor>(), QColor(0x3C, 0xD2, 0x5A));
}

// The reported point keeps the grab offset of (3, -2) instead of snapping to the pointer, and it
// is clamped to the image.
TEST_F(PointMarkerTest, DragsReportTheGrabbedOffsetClampedToTheImage) {
    const double w = shown("shown_width");
    const double h = shown("shown_height");
    // Point 1 sits at (0.9, 0.1): 0.1·w from the right edge, 0.1·h below the top.
    const QPointF grab = disc_centre(1) + QPointF(3, -2);
    press(grab);
    struct Row {
        QPointF by;  // from the grab point
        float x, y;
    };
    // +10 px gives x = 0.9 + 10 / w. Going 5 or 40 px past the right edge (0.1·w away) clamps x to
    // 1.0. Going 10 px past the top clamps y to 0.
    const Row rows[] = {
        {{10, 0}, static_cast<float>(double{0.9f} + 10 / w), 0.1f},
        {{0.1 * w + 5, 0}, 1.0f, 0.1f},
        {{0.1 * w + 40, 0}, 1.0f, 0.1f},
        {{-20, -(0.1 * h + 10)}, static_cast<float>(double{0.9f} - 20 / w), 0.0f},
    };
    for (const Row& row : rows) {
        // Clearing before each move checks exactly one point_moved per move, with index 1 as its
        // first argument.
        forget_calls();
        move(grab + row.by);
        ASSERT_EQ(calls, (std::map<std::string, int>{{"point_moved", 1}}));
        EXPECT_EQ(args[0][0], 1.0f);
        EXPECT_FLOAT_EQ(args[0][1], row.x);
        EXPECT_FLOAT_EQ(args[0][2], row.y);
    }
    forget_calls();
    // The release reports nothing new, because the last move already carried the final position.
    release(grab + rows[3].by);
    EXPECT_TRUE(calls.empty());
}

// A press and release with no movement raises neither point_moved nor point_removed.
TEST_F(PointMarkerTest, PlainClickOnADiscRaisesNothing) {
    click_at(disc_centre(0));
    EXPECT_TRUE(calls.empty());
}

// The removal is raised on the press itself. Each row then checks that the release adds no second
// call.
TEST_F(PointMarkerTest, RightOrControlPressRemovesTheDiscAtThePress) {
    struct Row {
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        int index;
    };
    const Row rows[] = {{Qt::RightButton, {}, 1}, {Qt::LeftButton, Qt::ControlModifier, 0},
                        {Qt::RightButton, Qt::ControlModifier, 1}};
    for (const Row& row : rows) {
        forget_calls();
        const QPointF at = disc_centre(row.index);
        press(at, row.button, row.modifiers);
        EXPECT_EQ(calls, (std::map<std::string, int>{{"point_removed", 1}}));
        EXPECT_EQ(args.at(0), std::vector<float>{static_cast<float>(row.index)});
        release(at, row.button);
        EXPECT_EQ(calls.size(), 1u);
    }
}

TEST_F(PointMarkerTest, RowsReplacedInPlaceKeepTheDragGoing) {
    // The controller's side of a drag: every move is written back in place.
    app->on_point_moved([this](std::int32_t index, float x, float y) {
        raised("point_moved");
        std::vector<FocusPoint> rows = app->points().rows();
        rows.at(static_cast<std::size_t>(index)) = {x, y, true};
        app->points().replace_rows(std::move(rows));
    });
    // QPointer turns null if the disc is deleted, which tells a rebuilt marker apart from one
    // updated in place.
    QPointer<QQuickItem> dragged = discs().at(0);
    const QPointF start = disc_centre(0);
    press(start);
    for (int step = 1; step <= 5; ++step) {
        move(start + QPointF(12.0 * step, 6.0 * step));
        // The calls are not cleared inside the loop, so the count grows by one per step, up to 5.
        EXPECT_EQ(calls["point_moved"], step);
    }
    release(start + QPointF(60, 30));
    ASSERT_FALSE(dragged.isNull());
    EXPECT_EQ(discs().at(0), dragged.data());
    // The disc followed the pointer: it is still grabbed where it was pressed.
    EXPECT_NEAR(disc_centre(0).x(), start.x() + 60, 1e-3);
    EXPECT_NEAR(disc_centre(0).y(), start.y() + 30, 1e-3);
    EXPECT_NEAR(app->points().rows()[0].x, 0.25 + 60 / shown("shown_width"), 1e-6);

    app->points().replace_rows({{0.5f, 0.5f, true}});
    // Rebuilt markers are deleted later, so the posted DeferredDelete events must be flushed
    // before the pointer can read as null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dragged.isNull()) << "a list of another length rebuilds the markers";
    EXPECT_EQ(discs().size(), 1u);
}

// The ring is reached through the marker's item property and is centred at local (9, 9). A click
// on it passes through to the image and raises image_clicked, not a point signal.
TEST_F(PointMarkerTest, PivotRingFollowsThePivotAndLetsClicksThrough) {
    app->set_pivot_x(0.2f);
    app->set_pivot_y(0.7f);
    app->set_points_mode(true);
    settle();
    const auto* ring = item("pivot_marker")->property("item").value<QQuickItem*>();
    ASSERT_NE(ring, nullptr);
    const QPointF centre = ring->mapToScene(QPointF(9, 9));
    const QPointF expected = preview->mapToScene(
        QPointF(shown("shown_x") + 0.2f * shown("shown_width"), shown("shown_y") + 0.7f * shown("shown_height")));
    EXPECT_NEAR(centre.x(), expected.x(), 1e-4);
    EXPECT_NEAR(centre.y(), expected.y(), 1e-4);
    QTest::mouseClick(&window(), Qt::LeftButton, {}, centre.toPoint());
    ASSERT_EQ(calls, (std::map<std::string, int>{{"image_clicked", 1}}));
    // centre.toPoint() rounds to whole pixels, so the tolerance is one pixel of the shown image.
    EXPECT_NEAR(args[0][0], 0.2f, 1.0 / shown("shown_width"));
    EXPECT_NEAR(args[0][1], 0.7f, 1.0 / shown("shown_height"));
}

TEST_F(WindowTest, PreviewBytesAreShownStretchedIntoTheFittedRectangle) {
    // Two pixels side by side, red and blue: aspect 2.
    app->set_preview({255, 0, 0, 255, 0, 0, 255, 255}, 2, 1);
    settle();
    const QImage preview = app->preview();
    ASSERT_EQ(preview.size(), QSize(2, 1));
    EXPECT_EQ(preview.pixelColor(1, 0), QColor(0, 0, 255));

    QQuickItem* area = item("preview_area");
    EXPECT_DOUBLE_EQ(area->property("aspect").toDouble(), 2.0);
    const double w = area->property("shown_width").toDouble();
    const double h = area->property("shown_height").toDouble();
    // The fitted width is whichever limit is tighter: the area's width, or twice its height.
    EXPECT_DOUBLE_EQ(w, std::min(area->width(), 2.0 * area->height()));
    EXPECT_DOUBLE_EQ(h, w / 2.0);

    const QImage shot = window().grabWindow();
    const QPointF origin = area->mapToScene(
        QPointF(area->property("shown_x").toDouble(), area->property("shown_y").toDouble()));
    // Samples are taken at fractions of the shown rectangle in the grabbed frame. At 0.1 across
    // the image is red and at 0.9 it is blue, because the two pixels are stretched across the
    // whole rectangle.
    const auto at = [&](double fx, double fy) {
        return shot.pixelColor(QPoint(static_cast<int>(origin.x() + fx * w), static_cast<int>(origin.y() + fy * h)));
    };
    EXPECT_EQ(at(0.1, 0.5), QColor(255, 0, 0));
    EXPECT_EQ(at(0.9, 0.5), QColor(0, 0, 255));
    // Subtracting the area's scene y gives shown_y back in area coordinates, so this probes 2 px
    // above the image at the area's horizontal centre, where the bar colour is expected.
    const QPointF bar = area->mapToScene(QPointF(area->width() / 2, origin.y() - area->mapToScene(QPointF()).y() - 2));
    EXPECT_EQ(shot.pixelColor(bar.toPoint()), QColor(0x20, 0x20, 0x20));

    // A null image brings the aspect back to its 1.5 default.
    app->set_preview(QImage());
    settle();
    EXPECT_TRUE(app->preview().isNull());
    EXPECT_DOUBLE_EQ(area->property("aspect").toDouble(), 1.5);
}

// While busy the placeholder text is empty and no pivot marker is loaded. After a stack has
// loaded, the placeholder is gone and the pivot marker is present.
TEST_F(WindowTest, PlaceholderInvitesUntilTheFirstLoadAndIsBlankWhileBusy) {
    const auto placeholder = [this] { return item("placeholder")->property("item").value<QQuickItem*>(); };
    ASSERT_NE(placeholder(), nullptr);
    EXPECT_EQ(placeholder()->property("text").toString(), "Open a folder of 8- or 16-bit TIFF frames to begin.");
    app->set_busy(true);
    EXPECT_EQ(placeholder()->property("text").toString(), "");
    EXPECT_EQ(item("pivot_marker")->property("item").value<QQuickItem*>(), nullptr);
    app->set_stack_loaded(true);
    app->set_busy(false);
    settle();
    EXPECT_EQ(placeholder(), nullptr);
    EXPECT_NE(item("pivot_marker")->property("item").value<QQuickItem*>(), nullptr);
}

}  // namespace
}  // namespace quorel::ui::testing
