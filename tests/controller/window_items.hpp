// The window's items found by name, and clicks on them, for tests that drive
// the window by keys and clicks.
#pragma once

#include <QQuickItem>
#include <QTest>

#include "support/item_tree.hpp"
#include "ui/app_window.hpp"

namespace quorel::controller::testing {

// The window's item of that name.
inline QQuickItem* item_of(ui::AppWindow& w, const char* name) {
    return fixtures::named(w.window().contentItem(), QString::fromLatin1(name));
}

// The standard slider inside the window's LabeledSlider of that name.
inline QQuickItem* slider_of(ui::AppWindow& w, const char* name) {
    QQuickItem* labeled = item_of(w, name);
    return labeled == nullptr ? nullptr : fixtures::named(labeled, QStringLiteral("slider"));
}

// Clicks the middle of the window's item of that name; false when there is none.
inline bool click(ui::AppWindow& w, const char* name) {
    QQuickItem* item = item_of(w, name);
    if (item == nullptr) {
        return false;
    }
    QTest::mouseClick(&w.window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
}

}  // namespace quorel::controller::testing
