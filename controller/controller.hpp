// The controller's shared pieces: the state behind its mutex, the weak handle
// through which handlers and posted tasks reach the window, and what every
// handler is given. UI thread only, apart from posting.
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/edit.hpp"
#include "app/error.hpp"
#include "app/stack.hpp"
#include "colour/colour.hpp"
#include "controller/dialogs.hpp"
#include "controller/render_worker.hpp"
#include "ui/app_window.hpp"

namespace quorel::controller {

struct OverlayChoice {
    std::uint32_t kind = 0;    // 0 none, 1 plane band, 2 focus peaking
    float sensitivity = 0.0f;  // focus peaking only
};

// Everything the controller owns apart from the window's own controls.
struct AppState {
    std::optional<app::Edit> edit;                       // none until the first stack loads
    std::optional<std::string> display;                  // monitor of the current screen colour
    std::optional<OverlayChoice> overlay;                // none until first chosen: no overlay
    std::shared_ptr<const app::LoadedStack> stack;       // none until the first stack loads
    std::shared_ptr<const colour::ScreenColour> screen;  // none until the first stack loads

    // Queues a render of the current state; nothing without a stack or an edit.
    // Called with the state's lock held, so the lock order is state, then slot.
    void request(RenderWorker& worker) const;
};

// The one AppState and its lock, taken only on the UI thread.
struct SharedState {
    std::mutex mutex;
    AppState state;
};

// The main window held weakly: resolves only while its QQuickWindow exists,
// and only on the UI thread.
class WindowHandle {
public:
    WindowHandle() = default;
    explicit WindowHandle(ui::AppWindow& window) : alive_(&window.window()), window_(&window) {}
    ui::AppWindow* get() const { return alive_ ? window_ : nullptr; }

private:
    QPointer<QQuickWindow> alive_;
    ui::AppWindow* window_ = nullptr;
};

// What a failure in the status line covers, so that the line says what is
// true now. A preview that failed, and an open that failed while the earlier
// stack stays loaded, are past once the loaded stack is shown again: at the
// next preview shown, such a text gives way to the one it covered. Every other
// text stays until the next replaces it. UI thread only.
class StatusLine {
public:
    // Shows a preview's failure until the next preview is shown.
    void preview_failed(ui::AppWindow& window, const QString& text);

    // Notes what an open's texts cover, before the first of them is shown.
    void opening(const ui::AppWindow& window);

    // The open's failure `text`, if the status line still shows it, gives
    // way at the next preview shown to what the line said before the open.
    void open_failed(const QString& text);

    // A preview has been shown: a passing failure still showing gives way.
    void preview_shown(ui::AppWindow& window);

private:
    // What the line stands for now: under a passing failure, what it covers.
    QString lasting(const ui::AppWindow& window) const;

    std::optional<QString> passing_;  // the failure that gives way, until a preview is shown
    QString covered_;                 // what it gives way to
    QString before_open_;             // what the last open's texts cover
};

// What the handlers share: created by main, captured by every callback.
struct Controller {
    WindowHandle window;
    std::shared_ptr<SharedState> state;
    std::shared_ptr<RenderWorker> worker;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<StatusLine> status;
};

namespace detail {
// The application object, locked against its destruction for as long as
// `lock` is held: none before one exists and once its destruction has begun.
QCoreApplication* lock_ui_receiver(std::unique_lock<std::mutex>& lock);
}  // namespace detail

// Runs `task` on the UI thread's event loop. Safe from any thread at any time:
// without an application object, or once it is being destroyed, the task is
// dropped (destroyed on the calling thread, never run).
template <class F>
void post_to_ui(F task) {
    std::unique_lock<std::mutex> lock;
    if (QCoreApplication* app = detail::lock_ui_receiver(lock)) {
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    }
}

// The body of a loader or an export thread: runs `job`, then hands its result
// and its wall time to `post`, which posts it to the UI thread. A fault that
// escapes the job (a failed allocation in a step outside the job's own
// handler) becomes its error, which needs no memory when memory has run out.
// One that stops the posting ends the thread quietly: the window stays busy,
// but the program and its edit live on.
template <class Job, class Post>
void run_worker(const Job& job, const Post& post) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<decltype(job())> result;
    try {
        result.emplace(job());
    } catch (...) {
        result.emplace(std::unexpected(app::fault_error(std::current_exception())));
    }
    const std::chrono::nanoseconds elapsed = std::max(Clock::now() - start, Clock::duration{});
    try {
        post(std::move(*result), elapsed);
    } catch (...) {
    }
}

// Starts a loader or an export thread that runs `job` as run_worker does. A
// thread that cannot be started (no memory, or no more threads allowed)
// fails the job on the calling thread instead: `post` gets its error.
template <class Job, class Post>
void start_worker(Job job, Post post) {
    try {
        std::thread([job = std::move(job), post] { run_worker(job, post); }).detach();
    } catch (const std::exception&) {
        // Rethrown inside run_worker's own handler, which makes it the job's error.
        run_worker([]() -> decltype(job()) { throw; }, post);
    }
}

// Posts a status text, shown only if the window still exists then.
void show_status(const WindowHandle& window, const std::string& text);

// The sink of the preview thread: posts each finished image to the window, and
// for a render that failed "Preview failed: {:#}" to the status line, where it
// stays until a preview is shown again.
RenderWorker::Sink show_preview(const WindowHandle& window, std::shared_ptr<StatusLine> status);

}  // namespace quorel::controller
