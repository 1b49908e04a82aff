// A shown, offscreen main window and small helpers to reach its elements.
#pragma once

#include "ui/app_window.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorel::ui::testing {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = AppWindow::make();
        ASSERT_TRUE(made.has_value()) << made.error().toStdString();
        app = std::move(*made);
        app->window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
    }

    QQuickItem* item(const char* name) const {
        auto* found = app->window().findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The centre of an element, in window coordinates.
    QPoint centre_of(const QQuickItem* element) const {
        return element->mapToScene(QPointF(element->width() / 2, element->height() / 2)).toPoint();
    }

    void click(const QQuickItem* element) const {
        QTest::mouseClick(&app->window(), Qt::LeftButton, {}, centre_of(element));
    }

    std::unique_ptr<AppWindow> app;
};

}  // namespace quorel::ui::testing
