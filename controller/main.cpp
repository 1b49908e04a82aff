// Quorel's entry point: brings up the GUI back end and the main window, the
// controller state, the preview thread, every callback, the display watch and
// a folder named on the command line, then runs the event loop until the
// window closes. No thread is joined at the end.
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/process.hpp"
#include "controller/command_line.hpp"
#include "controller/controller.hpp"
#include "controller/event_loop.hpp"
#include "controller/handlers.hpp"
#include "controller/opening.hpp"
#include "controller/text_windows.hpp"

namespace {

using quorel::controller::Controller;

QtMessageHandler default_handler = nullptr;

// One line on the standard error stream and exit status 1, from any thread.
[[noreturn]] void stop(const QString& message) {
    std::fprintf(stderr, "Error: %s\n", message.trimmed().toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
}

// A fatal failure of the toolkit (no usable platform plugin, a render thread
// that did not start) is this program's error: one line and exit status 1
// instead of an abort. So is a thread of the toolkit that did not start: the
// toolkit only warns, then waits for that thread's work for ever.
void toolkit_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg || message.startsWith(QLatin1String("QThread::start: Thread creation error"))) {
        stop(message);
    }
    default_handler(type, context, message);
}

// The threads the window needs besides the pool and a job's own: the loader
// or export thread and the preview thread; the toolkit's X event reader,
// D-Bus, QML loader and render threads; its pool of one thread per processor,
// and as many again for a software GL renderer, with its shader cache's.
std::size_t window_threads() {
    const std::size_t processors = std::max(std::thread::hardware_concurrency(), 1u);
    return 2 + 4 + 2 * processors + 1;
}

std::expected<void, QString> run(int argc, char** argv) {
    // The folder is read first and the toolkit is given only the program's own
    // path: none of the user's arguments may be taken as one of its options.
    const std::optional<std::filesystem::path> folder = quorel::controller::command_line_folder(argc, argv);
    int toolkit_argc = argc > 0 ? 1 : 0;
    char* toolkit_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(toolkit_argc, toolkit_argv);

    auto made = quorel::ui::AppWindow::make();
    if (!made) {
        return std::unexpected(made.error());
    }
    std::unique_ptr<quorel::ui::AppWindow> window = std::move(*made);

    auto state = std::make_shared<quorel::controller::SharedState>();
    const quorel::controller::WindowHandle handle(*window);
    auto status = std::make_shared<quorel::controller::StatusLine>();
    auto worker = quorel::controller::RenderWorker::spawn(quorel::controller::show_preview(handle, status));
    auto dialogs = quorel::controller::native_dialogs();

    const Controller controller{handle, state, worker, dialogs, status};
    quorel::controller::install_handlers(*window, controller);
    auto licence_cell = std::make_shared<std::unique_ptr<quorel::ui::TextWindow>>();
    auto notice_cell = std::make_shared<std::unique_ptr<quorel::ui::TextWindow>>();
    window->on_show_license(quorel::controller::text_window_opener(
        *window, dialogs, licence_cell, QStringLiteral("Quorel License"),
        quorel::controller::licence_text()));
    window->on_show_notice(quorel::controller::text_window_opener(
        *window, dialogs, notice_cell, QStringLiteral("Quorel Third-Party Notices"),
        quorel::controller::notices_text()));

    QTimer display_timer;
    display_timer.setInterval(1000);
    QObject::connect(&display_timer, &QTimer::timeout,
                     [controller] { quorel::controller::watch_display(controller); });
    display_timer.start();

    if (folder) {
        quorel::controller::open_stack(controller, *folder);
    }

    const std::expected<void, QString> result = quorel::controller::run_window(*window);

    display_timer.stop();
    worker.reset();
    state.reset();
    licence_cell->reset();
    notice_cell->reset();
    window.reset();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Under a limit on threads, checked before the toolkit starts any: a
    // window without them would hang or abort. A load's decode threads may
    // be fewer than asked for.
    const std::size_t needed = window_threads();
    if (quorel::app::prepare_process(needed + quorel::app::job_threads()) < needed) {
        stop(QStringLiteral("cannot start enough threads: the limit on processes is reached"));
    }
    default_handler = qInstallMessageHandler(toolkit_messages);
    if (auto result = run(argc, argv); !result) {
        std::fprintf(stderr, "Error: %s\n", result.error().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
