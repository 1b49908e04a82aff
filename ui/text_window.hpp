// TextWindow: a read-only, word-wrapped monospace text in a window of its own
// (720 × 640 at first, at least 400 × 300). Closing it hides it; showing it
// again brings back the same window as it was left. UI thread only.
#pragma once

#include <QString>

#include <expected>
#include <memory>

class QQuickWindow;

namespace quorel::ui {

class AppWindow;

class TextWindow {
public:
    // Creates the window, hidden, from the main window's QML engine; fails with
    // the engine's error text.
    static std::expected<std::unique_ptr<TextWindow>, QString> make(AppWindow& owner);
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    QString title() const;
    void set_title(const QString& title);
    QString text() const;
    void set_text(const QString& text);

    // Shows the window and brings it to the front; fails when the platform
    // could not create it.
    std::expected<void, QString> show();

    QQuickWindow& window() const { return *window_; }

private:
    explicit TextWindow(QQuickWindow* window) : window_(window) {}

    QQuickWindow* window_;  // owned
};

}  // namespace quorel::ui
