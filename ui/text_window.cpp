// Creating and showing TextWindow.qml.
#include "ui/text_window.hpp"

#include "ui/app_window.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

namespace quorel::ui {

std::expected<std::unique_ptr<TextWindow>, QString> TextWindow::make(AppWindow& owner) {
    QQmlComponent component(&owner.engine(), QUrl(QStringLiteral("qrc:/Quorel/TextWindow.qml")));
    // create() returns null when the component fails to load or instantiate.
    QObject* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        // Deletes a root object that is not a window; when creation failed, object is null and the
        // delete does nothing.
        delete object;
        // The fixed message covers a component that loaded without error but whose root is not a
        // QQuickWindow.
        return std::unexpected(component.isError() ? component.errorString()
                                                   : QStringLiteral("the text window could not be created"));
    }
    return std::unique_ptr<TextWindow>(new TextWindow(window));
}

// The QQuickWindow that make() handed over is owned here and deleted with this object.
TextWindow::~TextWindow() { delete window_; }

QString TextWindow::title() const { return window_->title(); }

void TextWindow::set_title(const QString& title) { window_->setTitle(title); }

// The text lives in the QML root's text property; toString() gives an empty string if that
// property is missing.
QString TextWindow::text() const { return window_->property("text").toString(); }

void TextWindow::set_text(const QString& text) { window_->setProperty("text", text); }

std::expected<void, QString> TextWindow::show() {
    window_->show();
    // A null handle after show() means the platform window was not created, so the window cannot
    // be raised or activated.
    if (window_->handle() == nullptr) {
        return std::unexpected(QStringLiteral("the platform could not create the window"));
    }
    // Raising and requesting activation bring the window to the front, even one that was hidden
    // and left behind other windows.
    window_->raise();
    window_->requestActivate();
    return {};
}

}  // namespace quorel::ui
