// The text window: its size rules, the read-only view with its margins, and
// the view's context menu.
#include "ui/text_window.hpp"

#include "window_fixture.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextOption>

namespace quorel::ui::testing {
namespace {

// The fixture builds the text window against the app, fills in a title and text, shows it, and
// finds the view and its scroll area by object name.
class TextWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        auto made = TextWindow::make(*app);
        // make returns either the window or a QString error, which is printed if the assertion
        // fails.
        ASSERT_TRUE(made.has_value()) << made.error().toStdString();
        text = std::move(*made);
        text->set_title(QStringLiteral("Quorel License"));
        text->set_text(QStringLiteral("QUOREL LICENSE\n\n1. Terms of use, long enough to wrap."));
        ASSERT_TRUE(text->show().has_value());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&text->window()));
        // Waiting for polish lets the layout place the items before any lookup or geometry check.
        QQuickTest::qWaitForPolish(&text->window());
        view = find_one(text->window().contentItem(), "text_view");
        scroll = find_one(text->window().contentItem(), "text_scroll");
        ASSERT_NE(view, nullptr);
        ASSERT_NE(scroll, nullptr);
    }

    std::unique_ptr<TextWindow> text;
    QQuickItem* view = nullptr;
    QQuickItem* scroll = nullptr;
};

TEST_F(TextWindowTest, OpensAtItsPreferredSizeWithTheViewEightPixelsInside) {
    QQuickWindow& window = text->window();
    EXPECT_EQ(window.title(), "Quorel License");
    EXPECT_EQ(window.size(), QSize(720, 640));
    EXPECT_EQ(window.minimumSize(), QSize(400, 300));
    // At every size the scroll area is inset 8 px on each side. For example, 1000 × 500 gives 984
    // × 484 at (8, 8), and the 400 × 300 minimum gives 384 × 284.
    const QSize sizes[] = {{720, 640}, {1000, 500}, {400, 300}};
    for (const QSize size : sizes) {
        window.resize(size);
        // Events are processed and then polish is awaited, so the resize reaches the layout before
        // it is measured.
        QCoreApplication::processEvents();
        QQuickTest::qWaitForPolish(&window);
        EXPECT_EQ(scroll->position(), QPointF(8, 8));
        EXPECT_EQ(scroll->size(), QSizeF(size.width() - 16, size.height() - 16)) << size.width();
    }
    EXPECT_TRUE(view->property("readOnly").toBool());
    EXPECT_EQ(view->property("font").value<QFont>().pixelSize(), 12);
    EXPECT_EQ(view->property("font").value<QFont>().family(), "monospace");
    // At word boundaries, and inside a word only where one is wider than the view.
    EXPECT_EQ(view->property("wrapMode").toInt(), QTextOption::WrapAtWordBoundaryOrAnywhere);
}

TEST_F(TextWindowTest, TypingChangesNothing) {
    const QString before = text->text();
    // The click gives the view focus, so the keys below would reach it if it were editable.
    QTest::mouseClick(&text->window(), Qt::LeftButton, {}, centre_of(view));
    for (const char letter : {'t', 'y', 'p', 'e', 'd'}) {
        QTest::keyClick(&text->window(), letter);
    }
    QTest::keyClick(&text->window(), Qt::Key_Backspace);
    QTest::keyClick(&text->window(), Qt::Key_Return);
    EXPECT_EQ(view->property("text").toString(), before);
    EXPECT_EQ(text->text(), before);
}

TEST_F(TextWindowTest, ContextMenuSelectsAllAndCopies) {
    // A right click opens the context menu, and its entries are found by their visible text once
    // polished.
    QTest::mouseClick(&text->window(), Qt::RightButton, {}, centre_of(view));
    QQuickTest::qWaitForPolish(&text->window());
    QQuickItem* select_all = find_text(text->window().contentItem(), QStringLiteral("Select All"));
    QQuickItem* copy = find_text(text->window().contentItem(), QStringLiteral("Copy"));
    ASSERT_NE(select_all, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled()) << "nothing selected yet";
    QTest::mouseClick(&text->window(), Qt::LeftButton, {}, centre_of(select_all));
    EXPECT_EQ(view->property("selectedText").toString(), text->text());

    // The menu is opened a second time after Select All, so the Copy entry is looked up again
    // fresh.
    QTest::mouseClick(&text->window(), Qt::RightButton, {}, centre_of(view));
    QQuickTest::qWaitForPolish(&text->window());
    copy = find_text(text->window().contentItem(), QStringLiteral("Copy"));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEnabled());
    // The clipboard is cleared first, so a match afterwards can only come from the Copy entry.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(&text->window(), Qt::LeftButton, {}, centre_of(copy));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text->text());
    EXPECT_EQ(text->text(), view->property("text").toString());
}

// Closing hides the window rather than destroying it. Showing it again keeps the 900 × 500 size,
// and the same view item still reflects set_text.
TEST_F(TextWindowTest, HiddenWindowShowsAgainAsItWasLeft) {
    text->window().resize(900, 500);
    QCoreApplication::processEvents();
    text->window().close();
    EXPECT_FALSE(text->window().isVisible());
    ASSERT_TRUE(text->show().has_value());
    EXPECT_TRUE(text->window().isVisible());
    EXPECT_EQ(text->window().size(), QSize(900, 500));
    text->set_text(QString());
    EXPECT_EQ(view->property("text").toString(), "");
}

}  // namespace
}  // namespace quorel::ui::testing
