#include "controller/controller.hpp"

namespace quorel::controller {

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

RenderWorker::Sink show_preview(const WindowHandle& window) {
    return [window](QImage image) {
        post_to_ui([window, image = std::move(image)] {
            if (ui::AppWindow* w = window.get()) {
                w->set_preview(image);
            }
        });
    };
}

}  // namespace quorel::controller
