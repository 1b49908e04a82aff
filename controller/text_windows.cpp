/*
 * Reads the built-in licence and notices texts from Qt resources and builds menu handlers that
 * each create one text window on first call and reuse it afterwards. Every copy of a handler holds
 * the same cell, so they all see one window.
 */
#include "controller/text_windows.hpp"

#include <QFile>

#include "controller/presenters.hpp"
#include "core/assert.hpp"

namespace quorel::controller {
namespace {

QString resource_text(const char* path) {
    QFile file(QString::fromLatin1(path));
    const bool opened = file.open(QIODevice::ReadOnly);
    // A missing built-in resource is a programming error, so it aborts instead of yielding an
    // empty text.
    QUOREL_ASSERT(opened, "built-in text resource");
    return QString::fromUtf8(file.readAll());
}

}  // namespace

QString licence_text() { return resource_text(":/texts/LICENSE"); }

QString notices_text() { return resource_text(":/texts/NOTICES"); }

std::function<void()> text_window_opener(ui::AppWindow& owner, std::shared_ptr<Dialogs> dialogs,
                                         TextWindowCell cell, QString title, QString text) {
    // owner is captured by reference, so the main window must outlive every copy of the handler;
    // cell is a shared_ptr copy.
    return [&owner, dialogs = std::move(dialogs), title = std::move(title),
            text = std::move(text), cell] {
        if (!*cell) {
            auto made = ui::TextWindow::make(owner);
            if (!made) {
                show_error(*dialogs, QStringLiteral("Could not open the window: %1").arg(made.error()));
                return;
            }
            (*made)->set_title(title);
            (*made)->set_text(text);
            *cell = std::move(*made);
        }
        // This runs on every call, for a new window and a reused one alike; a window that fails to
        // show stays in the cell for the next call.
        if (auto shown = (*cell)->show(); !shown) {
            show_error(*dialogs, QStringLiteral("Could not open the window: %1").arg(shown.error()));
        }
    };
}

}  // namespace quorel::controller
