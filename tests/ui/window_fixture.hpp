// A shown, offscreen main window with every callback counted, and helpers to
// reach its elements and to act on them as a user would.
#pragma once

#include "ui/app_window.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/item_tree.hpp"

namespace quorel::ui::testing {

// Depth-first search of the visual tree: Loader, Repeater and Repeater
// delegates have no QObject parent chain to the window, only a visual one.
inline std::vector<QQuickItem*> find_all(QQuickItem* root, const QString& name) {
    std::vector<QQuickItem*> found;
    if (root->objectName() == name) {
        found.push_back(root);
    }
    for (QQuickItem* child : root->childItems()) {
        const std::vector<QQuickItem*> more = find_all(child, name);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

inline QQuickItem* find_one(QQuickItem* root, const char* name) {
    const std::vector<QQuickItem*> found = find_all(root, QString::fromLatin1(name));
    return found.size() == 1 ? found.front() : nullptr;
}

// The first visible item whose `text` property is the given text.
inline QQuickItem* find_text(QQuickItem* root, const QString& text) {
    return fixtures::first_item(root, [&](const QQuickItem& item) {
        return item.isVisible() && item.property("text").toString() == text;
    });
}

inline QPoint centre_of(const QQuickItem* element) {
    return element->mapToScene(QPointF(element->width() / 2, element->height() / 2)).toPoint();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = AppWindow::make();
        ASSERT_TRUE(made.has_value()) << made.error().toStdString();
        app = std::move(*made);
        count_callbacks();
        window().show();
        window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
        settle();
    }

    QQuickWindow& window() const { return app->window(); }

    // Lets bindings, layouts and loaders finish before geometry is read.
    void settle() const {
        QQuickTest::qWaitForPolish(&window());
        QCoreApplication::processEvents();
    }

    QQuickItem* item(const char* name) const {
        QQuickItem* found = find_one(window().contentItem(), name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The standard slider inside one of the window's LabeledSliders.
    QQuickItem* slider_of(const char* name) const { return find_one(item(name), "slider"); }

    void click(const QQuickItem* element, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers modifiers = {}) const {
        QTest::mouseClick(&window(), button, modifiers, centre_of(element));
    }

    void key(Qt::Key k) const { QTest::keyClick(&window(), k); }

    // Pointer events at fractional window positions, with real timestamps 20 ms
    // apart, so two quick clicks are a double click as they would be for a user.
    void press(QPointF at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {}) {
        pointer(at, button, button, QEvent::MouseButtonPress, modifiers);
    }
    void move(QPointF at) { pointer(at, held_, Qt::NoButton, QEvent::MouseMove, {}); }
    void release(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        pointer(at, Qt::NoButton, button, QEvent::MouseButtonRelease, {});
    }
    // Lets time pass for the pointer clock and the window's timers alike.
    void wait(int ms) {
        QTest::qWait(ms);
        timestamp_ += ms;
    }
    void click_at(QPointF at) {
        press(at);
        release(at);
    }

    // The point of a standard slider's track that stands for its current value
    // (the handle's exact centre, before the style rounds the handle's place):
    // a press there changes nothing.
    static QPointF point_of_value(const QQuickItem* slider) {
        const auto* handle = slider->property("handle").value<QQuickItem*>();
        const double travel = slider->property("availableWidth").toDouble() - handle->width();
        const double x = slider->property("leftPadding").toDouble() + handle->width() / 2 +
                         slider->property("visualPosition").toDouble() * travel;
        return slider->mapToScene(QPointF(x, slider->height() / 2));
    }

    // Every callback adds its name here, with its arguments in `args`.
    void count_callbacks() {
        app->on_open_stack([this] { raised("open_stack"); });
        app->on_image_clicked([this](float u, float v) {
            raised("image_clicked");
            args.push_back({u, v});
        });
        app->on_point_moved([this](std::int32_t index, float x, float y) {
            raised("point_moved");
            args.push_back({static_cast<float>(index), x, y});
        });
        app->on_point_removed([this](std::int32_t index) {
            raised("point_removed");
            args.push_back({static_cast<float>(index)});
        });
        app->on_plane_edited([this] { raised("plane_edited"); });
        app->on_clear_points([this] { raised("clear_points"); });
        app->on_reset_plane([this] { raised("reset_plane"); });
        app->on_thickness_edited([this] { raised("thickness_edited"); });
        app->on_sharp_outlines_edited([this] { raised("sharp_outlines_edited"); });
        app->on_overlay_edited([this] { raised("overlay_edited"); });
        app->on_export_result([this] { raised("export_result"); });
        app->on_show_license([this] { raised("show_license"); });
        app->on_show_notice([this] { raised("show_notice"); });
    }

    void pointer(QPointF at, Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                 Qt::KeyboardModifiers modifiers) {
        timestamp_ += 20;
        held_ = state;
        qt_handleMouseEvent(&window(), at, window().mapToGlobal(at), state, button, type, modifiers,
                            static_cast<int>(timestamp_));
        QCoreApplication::processEvents();
    }

    void raised(const std::string& name) { ++calls[name]; }

    void forget_calls() {
        calls.clear();
        args.clear();
    }

    std::unique_ptr<AppWindow> app;
    std::map<std::string, int> calls;
    std::vector<std::vector<float>> args;

private:
    Qt::MouseButtons held_ = Qt::NoButton;
    // Far from QTest's own clock, so events of the two never look like a double click.
    qint64 timestamp_ = 1'000'000'000;
};

}  // namespace quorel::ui::testing
