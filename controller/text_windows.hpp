// The two read-only text windows of the "About" menu: the program's licence
// and its third-party notices, both built into the program.
#pragma once

#include <QQuickWindow>
#include <QString>

#include <functional>
#include <memory>

#include "controller/dialogs.hpp"
#include "ui/app_window.hpp"
#include "ui/text_window.hpp"

namespace quorel::controller {

// The licence (LICENSE) and the third-party notices (NOTICES) as built in.
QString licence_text();
QString notices_text();

// Where one menu item keeps its window: empty until first chosen. The window
// is made by the main window's QML engine, so it must be released before the
// main window is.
using TextWindowCell = std::shared_ptr<std::unique_ptr<ui::TextWindow>>;

// The handler of one menu item: creates its window in `cell` on first use,
// with `title` and `text`, and shows that same window every time after. A
// window that cannot be created or shown is reported in the error box alone.
std::function<void()> text_window_opener(ui::AppWindow& owner, std::shared_ptr<Dialogs> dialogs,
                                         TextWindowCell cell, QString title, QString text);

}  // namespace quorel::controller
