/*
 * Runs the TIFF export started from the window. The handler copies the edit and the stack out of
 * the shared state, asks for a target file, marks the window busy and starts a detached worker.
 * The worker exports from its own copies and passes progress texts to the status line by posting.
 * It then posts its result to the UI thread, where show_export_result clears busy and shows the
 * time taken or the error. The shared state is not read again after the copies, so edits made
 * during an export do not change what is written.
 */
#include "controller/exporting.hpp"

#include <fmt/format.h>


#include "app/export.hpp"
#include "app/text.hpp"
#include "controller/presenters.hpp"
#include "core/assert.hpp"

namespace quorel::controller {

SaveFileRequest export_dialog(const std::filesystem::path& folder) {
    SaveFileRequest request;
    request.title = QStringLiteral("Export TIFF");
    request.proposed_name = QString::fromStdString(fmt::format("{}_quorel.tif", app::file_name(folder)));
    request.filter_name = QStringLiteral("TIFF");
    request.extensions = {QStringLiteral("tif"), QStringLiteral("tiff")};
    // A trailing separator names the same folder; a root has no parent and
    // is its own starting folder; a bare relative name has an empty parent,
    // which gives none.
    std::filesystem::path dir = folder;
    // Example: "/photos/scans/" becomes "/photos/scans", whose parent "/photos" is the start. "/"
    // starts at itself. "scans" has the empty parent and gets no start folder.
    if (!dir.has_filename() && dir.has_relative_path()) {
        dir = dir.parent_path();
    }
    std::filesystem::path start = dir.has_relative_path() ? dir.parent_path() : dir;
    if (!start.empty()) {
        request.start_folder = std::move(start);
    }
    return request;
}

void handle_export_result(const Controller& c) {
    std::shared_ptr<const app::LoadedStack> stack;
    std::optional<app::Edit> edit;
    {
        // The lock is held only for the copies. The modal dialog below runs without it, so
        // handlers run by its event loop can still take the lock.
        std::lock_guard lock(c.state->mutex);
        stack = c.state->state.stack;
        edit = c.state->state.edit;
    }
    if (!stack || !edit) {
        return;
    }
    const auto path = c.dialogs->save_file(export_dialog(stack->folder));
    if (!path) {
        return;
    }
    ui::AppWindow* window = c.window.get();
    QUOREL_ASSERT(window != nullptr, "the window exists while an export starts");
    window->set_busy(true);
    window->set_status_text(QStringLiteral("Exporting…"));
    export_stack(c, std::move(*edit), std::move(stack), *path);
}

void export_stack(const Controller& c, app::Edit edit, std::shared_ptr<const app::LoadedStack> stack,
                  std::filesystem::path path) {
    start_worker(
        [c, edit = std::move(edit), stack = std::move(stack), path] {
            return app::exporting::export_tiff(edit, *stack, path, [window = c.window](const std::string& text) {
                show_status(window, text);
            });
        },
        [c, path](std::expected<void, app::Error> result, std::chrono::nanoseconds elapsed) {
            // The result is passed on to the UI thread because showing it touches the window and
            // may open the error box.
            post_to_ui([c, path, elapsed, result = std::move(result)] {
                show_export_result(c, path, elapsed, result);
            });
        });
}

void show_export_result(const Controller& c, const std::filesystem::path& path,
                        std::chrono::nanoseconds elapsed, const std::expected<void, app::Error>& result) {
    ui::AppWindow* window = c.window.get();
    if (window == nullptr) {
        return;
    }
    window->set_busy(false);
    if (result) {
        // Example: 2 345 000 000 ns is 2.345 s, shown as "Saved … in 2.3 s.".
        const double seconds = std::chrono::duration<double>(elapsed).count();
        window->set_status_text(
            QString::fromStdString(fmt::format("Saved {} in {:.1f} s.", app::file_name(path), seconds)));
        return;
    }
    const QString text = QString::fromStdString(fmt::format("Export failed: {:#}", result.error()));
    window->set_status_text(text);
    show_error(*c.dialogs, text);
}

}  // namespace quorel::controller
