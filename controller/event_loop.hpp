// Running the main window: shown, the event loop until the window closes,
// hidden again. UI thread only.
#pragma once

#include <QString>

#include <expected>

#include "ui/app_window.hpp"

namespace quorel::controller {

// Shows `window`, runs the event loop until the window is closed (also while
// text windows are open) and hides it. An error when the window cannot be shown or the loop ends with an error
// status, as its text.
std::expected<void, QString> run_window(ui::AppWindow& window);

}  // namespace quorel::controller
