// TailText's overflow rule and the Hint's wrapping, on components made from the
// window's own module.
#include "window_fixture.hpp"

#include <QQmlComponent>

namespace quorel::ui::testing {
namespace {

// QML files from the window's resource module are built as free-standing items, so a test can size
// them freely.
class ComponentTest : public WindowTest {
protected:
    std::unique_ptr<QQuickItem> make(const char* file) {
        // Creating the component through the window's engine lets the file's imports resolve as
        // they do inside the window.
        QQmlComponent component(&app->engine(), QUrl(QStringLiteral("qrc:/Quorel/") + QString::fromLatin1(file)));
        std::unique_ptr<QQuickItem> made(qobject_cast<QQuickItem*>(component.create()));
        // On failure the component's errors are printed and null is returned, leaving the test's
        // ASSERT to stop it.
        EXPECT_NE(made, nullptr) << component.errorString().toStdString();
        if (made) {
            // The new item is parented into the window's content item so that it is part of a live
            // scene.
            made->setParentItem(window().contentItem());
        }
        return made;
    }
};

// text_width is the text's natural width. The rows sit on either side of the boundary: a box
// exactly as wide does not overflow, while one a pixel narrower does.
TEST_F(ComponentTest, TailTextShowsItsEndBehindAMarkerOnlyWhenWiderThanItsBox) {
    const std::unique_ptr<QQuickItem> tail = make("TailText.qml");
    ASSERT_NE(tail, nullptr);
    tail->setProperty("text", QStringLiteral("IMG_20240611_101500_focus_bracket_017.tif"));
    tail->setHeight(22);
    const double text_width = tail->property("text_width").toDouble();
    ASSERT_GT(text_width, 100.0);
    QQuickItem* label = find_one(tail.get(), "tail_label");
    QQuickItem* marker = find_one(tail.get(), "tail_marker");

    struct Row {
        const char* name;
        double width;
        bool overflowing;
    };
    const Row rows[] = {{"narrower text", text_width + 30, false},
                        {"exactly as wide", text_width, false},
                        {"one pixel too wide", text_width - 1, true}};
    for (const Row& row : rows) {
        tail->setWidth(row.width);
        EXPECT_EQ(tail->property("overflowing").toBool(), row.overflowing) << row.name;
        // When overflowing, the label is shifted left so that its end meets the box's right edge.
        // For example, text 300 px wide in a 299 px box gives x = -1.
        EXPECT_EQ(label->x(), row.overflowing ? row.width - text_width : 0.0) << row.name;
        EXPECT_EQ(label->width(), text_width) << row.name;
        const auto* group = marker->property("item").value<QQuickItem*>();
        ASSERT_EQ(group != nullptr, row.overflowing) << row.name;
        if (group != nullptr) {
            // "…" on a background box e + 2 wide, then the 14 px fade.
            const QQuickItem* ellipsis = find_text(const_cast<QQuickItem*>(group), QStringLiteral("…"));
            ASSERT_NE(ellipsis, nullptr);
            const double e = ellipsis->width();
            EXPECT_EQ(group->x(), 0.0);
            // The marker group spans the ellipsis box plus the fade. Its first child is that box
            // and the second is the fade, placed right after it.
            EXPECT_EQ(group->width(), e + 2 + 14);
            EXPECT_EQ(group->height(), 22.0);
            const QList<QQuickItem*> parts = group->childItems();
            ASSERT_EQ(parts.size(), 3);
            EXPECT_EQ(parts[0]->width(), e + 2);
            EXPECT_EQ(parts[1]->x(), e + 2);
            EXPECT_EQ(parts[1]->width(), 14.0);
        }
    }
    // Clipping hides the start of the label that hangs out on the left.
    EXPECT_TRUE(tail->clip());
}

// With no text, the width is 0 and nothing overflows, whatever the box size.
TEST_F(ComponentTest, TailTextWithNoTextShowsNothing) {
    const std::unique_ptr<QQuickItem> tail = make("TailText.qml");
    ASSERT_NE(tail, nullptr);
    tail->setSize(QSizeF(100, 22));
    EXPECT_EQ(tail->property("text_width").toDouble(), 0.0);
    EXPECT_FALSE(tail->property("overflowing").toBool());
}

// The width stays fixed at 264 while the height grows with wrapping, so the long sentence must
// take at least two single-line heights.
TEST_F(ComponentTest, HintWrapsAtWordsAndGrows) {
    const std::unique_ptr<QQuickItem> hint = make("Hint.qml");
    ASSERT_NE(hint, nullptr);
    hint->setWidth(264);
    hint->setProperty("text", QStringLiteral("Short."));
    const double one_line = hint->height();
    hint->setProperty("text", QStringLiteral("Widens the sharp zone around the focus plane: whatever lies up to "
                                             "this many frames in front of or behind it stays sharp."));
    EXPECT_GE(hint->height(), 2 * one_line);
    EXPECT_EQ(hint->width(), 264.0);
    EXPECT_EQ(hint->property("font").value<QFont>().pixelSize(), 12);
}

}  // namespace
}  // namespace quorel::ui::testing
