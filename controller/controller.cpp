#include "controller/controller.hpp"

#include <fmt/format.h>

namespace quorel::controller {
namespace {

// Which application object posted tasks go to. Worker threads read it and
// post under the lock; the application object's construction opens it and
// its destruction closes it first thing, under the same lock, so a post either
// lands in a live event queue or is dropped, never in a dying one. Never
// destroyed: detached threads may still post while the process exits.
struct PostingGate {
    std::mutex mutex;
    QCoreApplication* receiver = nullptr;
};

PostingGate& gate() {
    static PostingGate* const instance = new PostingGate;
    return *instance;
}

void close_posting() {
    std::lock_guard lock(gate().mutex);
    gate().receiver = nullptr;
}

// Runs in every application object's constructor; the routine it adds runs at
// the start of that object's destructor (the toolkit's post routines).
void open_posting() {
    {
        std::lock_guard lock(gate().mutex);
        gate().receiver = QCoreApplication::instance();
    }
    qAddPostRoutine(close_posting);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(open_posting)

QCoreApplication* detail::lock_ui_receiver(std::unique_lock<std::mutex>& lock) {
    lock = std::unique_lock(gate().mutex);
    return gate().receiver;
}

void AppState::request(RenderWorker& worker) const {
    if (!stack || !edit) {
        return;
    }
    // An overlay never chosen is no overlay; its sensitivity then plays no part.
    const OverlayChoice choice = overlay.value_or(OverlayChoice{});
    worker.put(RenderRequest{*edit, choice.kind, choice.sensitivity, stack, screen});
}

void show_status(const WindowHandle& window, const std::string& text) {
    post_to_ui([window, text = QString::fromStdString(text)] {
        if (ui::AppWindow* w = window.get()) {
            w->set_status_text(text);
        }
    });
}

QString StatusLine::lasting(const ui::AppWindow& window) const {
    const QString shown = window.status_text();
    return passing_ && shown == *passing_ ? covered_ : shown;
}

void StatusLine::preview_failed(ui::AppWindow& window, const QString& text) {
    covered_ = lasting(window);
    passing_ = text;
    window.set_status_text(text);
}

void StatusLine::opening(const ui::AppWindow& window) { before_open_ = lasting(window); }

void StatusLine::open_failed(const QString& text) {
    covered_ = before_open_;
    passing_ = text;
}

void StatusLine::preview_shown(ui::AppWindow& window) {
    if (passing_ && window.status_text() == *passing_) {
        window.set_status_text(covered_);
    }
    passing_.reset();
}

RenderWorker::Sink show_preview(const WindowHandle& window, std::shared_ptr<StatusLine> status) {
    return [window, status = std::move(status)](std::expected<QImage, app::Error> rendered) {
        if (!rendered) {
            post_to_ui([window, status,
                        text = QString::fromStdString(fmt::format("Preview failed: {:#}", rendered.error()))] {
                if (ui::AppWindow* w = window.get()) {
                    status->preview_failed(*w, text);
                }
            });
            return;
        }
        post_to_ui([window, status, image = std::move(*rendered)] {
            if (ui::AppWindow* w = window.get()) {
                w->set_preview(image);
                status->preview_shown(*w);
            }
        });
    };
}

}  // namespace quorel::controller
