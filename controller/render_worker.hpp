// The preview thread and its single-request slot. The UI thread puts a snapshot
// of everything a preview needs into the slot, replacing one that has not been
// taken yet; the preview thread takes the newest, renders it outside every lock
// and hands the finished image to its sink. Nothing is cancelled mid-render.
// A render that ends by a fault (a failed allocation) fails that preview
// alone: the sink is handed the error, and the next request renders again.
#pragma once

#include <QImage>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/edit.hpp"
#include "app/error.hpp"
#include "app/stack.hpp"
#include "colour/colour.hpp"

namespace quorel::controller {

// One snapshot for the preview thread.
struct RenderRequest {
    app::Edit edit;
    std::uint32_t overlay_kind = 0;  // 0 none, 1 plane band, 2 focus peaking
    float sensitivity = 0.0f;        // focus peaking only
    std::shared_ptr<const app::LoadedStack> stack;
    std::shared_ptr<const colour::ScreenColour> screen;
};

// The composite of a request at the proxies' size, with its overlay, converted
// to the display's colours, as an RGBA8 image. Throws std::bad_alloc when
// memory for it runs out.
QImage render_request(const RenderRequest& request);

class RenderWorker {
public:
    // Each finished image, or why its render failed.
    using Sink = std::function<void(std::expected<QImage, app::Error>)>;
    using Renderer = std::function<QImage(const RenderRequest&)>;

    // Starts the detached preview thread "quorel-preview", which renders with
    // `render` and hands every image, or the fault that ended its render, to
    // `sink` on that thread. A thread that cannot be started stops the program.
    static std::shared_ptr<RenderWorker> spawn(Sink sink, Renderer render = render_request);

    // Puts the request into the slot, dropping one still waiting there, and
    // wakes the preview thread.
    void put(RenderRequest request);

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<RenderRequest> pending;
    };

    explicit RenderWorker(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    static void run(const std::shared_ptr<Slot>& slot, const Sink& sink, const Renderer& render);

    std::shared_ptr<Slot> slot_;
};

}  // namespace quorel::controller
