#include "controller/render_worker.hpp"

#include "render/overlay.hpp"
#include "render/preview.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#ifdef Q_OS_WIN
#include "controller/display_win.hpp"
#elif defined(__linux__)
#include <pthread.h>
#endif

namespace quorel::controller {

namespace {

// The render's image, or the fault that ended it (a failed allocation in one
// of the pool's tasks), which fails this preview rather than the program.
std::expected<QImage, app::Error> render_or_fault(const RenderWorker::Renderer& render,
                                                  const RenderRequest& request) {
    try {
        return render(request);
    } catch (...) {
        return std::unexpected(app::fault_error(std::current_exception()));
    }
}

}  // namespace

QImage render_request(const RenderRequest& request) {
    const app::LoadedStack& stack = *request.stack;
    const render::SelectionParams params = app::selection(request.edit, stack);
    render::PreviewImage image = render::render_preview(stack.proxies, stack.mappings, params);
    render::apply_overlay(image, request.overlay_kind, request.sensitivity, params);
    if (request.screen && image.width > 0) {
        request.screen->apply(image.pixels, image.width);
    }
    QImage out(static_cast<int>(image.width), static_cast<int>(image.height),
               QImage::Format_RGBA8888);
    // Qt reports a buffer it could not allocate as a null image, not by throwing.
    if (out.isNull() && image.width > 0 && image.height > 0) {
        throw std::bad_alloc();
    }
    const std::size_t row_bytes = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(out.scanLine(static_cast<int>(y)), image.pixels.data() + y * row_bytes,
                    row_bytes);
    }
    return out;
}

std::shared_ptr<RenderWorker> RenderWorker::spawn(Sink sink, Renderer render) {
    auto slot = std::make_shared<Slot>();
    try {
        std::thread([slot, sink = std::move(sink), render = std::move(render)] {
#ifdef Q_OS_WIN
            win::name_this_thread("quorel-preview");
#elif defined(__linux__)
            pthread_setname_np(pthread_self(), "quorel-preview");
#endif
            run(slot, sink, render);
        }).detach();
    } catch (const std::system_error& e) {
        // The program does not run without its preview thread; a system that
        // grants no thread for it is the user's limit, not a fault to dump.
        std::fprintf(stderr, "Error: spawning the preview thread: %s\n", e.code().message().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return std::shared_ptr<RenderWorker>(new RenderWorker(std::move(slot)));
}

void RenderWorker::put(RenderRequest request) {
    {
        std::lock_guard lock(slot_->mutex);
        slot_->pending = std::move(request);
    }
    slot_->wake.notify_one();
}

void RenderWorker::run(const std::shared_ptr<Slot>& slot, const Sink& sink,
                       const Renderer& render) {
    for (;;) {
        std::unique_lock lock(slot->mutex);
        slot->wake.wait(lock, [&] { return slot->pending.has_value(); });
        // The request's references keep its stack and colour alive until the
        // image has been handed on.
        const RenderRequest request = std::move(*slot->pending);
        slot->pending.reset();
        lock.unlock();
        try {
            sink(render_or_fault(render, request));
        } catch (...) {
            // Nothing could be posted (no memory for the task): the outcome is
            // dropped, as when the event loop no longer takes tasks.
        }
    }
}

}  // namespace quorel::controller
