#include "controller/event_loop.hpp"

#include <QApplication>
#include <QQuickWindow>

namespace quorel::controller {

std::expected<void, QString> run_window(ui::AppWindow& window) {
    QQuickWindow& main = window.window();
    // A text window is a top-level window of its own, so the toolkit's rule of
    // ending when the last window closes would keep the program running behind
    // it. Closing the main window ends the loop, whatever else is open.
    const QMetaObject::Connection closed =
        QObject::connect(&main, &QWindow::visibleChanged, [](bool visible) {
            if (!visible) {
                QCoreApplication::quit();
            }
        });
    std::expected<void, QString> result;
    main.show();
    if (main.handle() == nullptr) {
        result = std::unexpected(QStringLiteral("the window could not be shown"));
    } else if (const int status = QApplication::exec(); status != 0) {
        result = std::unexpected(QStringLiteral("the event loop ended with status %1").arg(status));
    }
    QObject::disconnect(closed);
    main.hide();
    return result;
}

}  // namespace quorel::controller
