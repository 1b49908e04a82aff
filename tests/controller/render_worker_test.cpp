/*
 * Tests RenderWorker, which turns RenderRequests into preview images on its own thread, and the
 * render_request function. HeldRenderer blocks its first render so the tests can queue requests
 * while the worker is busy. The tests check that only the newest queued request is rendered after
 * the current one, and that AppState::request sends nothing unless it has both a stack and an
 * edit. A render that throws must show on the status line while the old preview stays.
 * render_request must also match render::render_preview byte for byte.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "render/preview.hpp"
#include "session.hpp"

namespace quorel::controller::testing {
namespace {

// A renderer that holds its first render until released and reports every
// request it renders by its band.
struct HeldRenderer {
    // Guards every field below; changed is notified when the first render starts and after each
    // render, so test threads can wait on either event.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    std::vector<double> rendered;

    QImage render(const RenderRequest& request) {
        std::unique_lock lock(mutex);
        if (!started) {
            started = true;
            changed.notify_all();
            // Only the first call blocks, on the worker's thread, until the test sets released;
            // later calls render straight through.
            changed.wait(lock, [&] { return released; });
        }
        // The band serves only as a label, so the test can tell which request was rendered.
        rendered.push_back(request.edit.band);
        changed.notify_all();
        return QImage(1, 1, QImage::Format_RGBA8888);
    }
};

// Builds a default request with only the band set, as a label for the request.
RenderRequest with_band(double band) {
    RenderRequest request;
    request.edit.band = band;
    return request;
}

TEST(RenderWorker, RendersTheOneInProgressAndThenOnlyTheNewestRequest) {
    auto renderer = std::make_shared<HeldRenderer>();
    auto images = std::make_shared<std::atomic<int>>(0);
    // Counts every result delivered to the callback, images and errors alike.
    auto worker = RenderWorker::spawn([images](std::expected<QImage, app::Error>) { ++*images; },
                                      [renderer](const RenderRequest& r) { return renderer->render(r); });

    worker->put(with_band(0));
    {
        // Waits until the worker is inside the first render, so the ten puts below all arrive
        // while it is busy.
        std::unique_lock lock(renderer->mutex);
        renderer->changed.wait(lock, [&] { return renderer->started; });
    }
    // While the worker is busy, each put replaces the waiting request, so of bands 1 to 10 only 10
    // should be rendered.
    for (int i = 1; i <= 10; ++i) {
        worker->put(with_band(i));
    }
    {
        std::unique_lock lock(renderer->mutex);
        renderer->released = true;
        renderer->changed.notify_all();
        ASSERT_TRUE(renderer->changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return renderer->rendered.size() >= 2; }));
    }
    // Pauses after the second render so that any wrong extra render would have been recorded
    // before the check.
    settle(200);
    std::lock_guard lock(renderer->mutex);
    EXPECT_EQ(renderer->rendered, (std::vector<double>{0, 10}));
    EXPECT_EQ(images->load(), 2);
}

TEST(RenderWorker, NoRequestWithoutAStackOrAnEdit) {
    TempDir dir;
    Session session;
    ASSERT_TRUE(session.open(make_stack(dir.path(), 2)));
    auto renderer = std::make_shared<HeldRenderer>();
    auto worker = RenderWorker::spawn([](std::expected<QImage, app::Error>) {},
                                      [renderer](const RenderRequest& r) { return renderer->render(r); });

    // While the first render is held, whatever a request puts in the slot
    // waits there and is rendered next.
    worker->put(with_band(0));
    {
        std::unique_lock lock(renderer->mutex);
        renderer->changed.wait(lock, [&] { return renderer->started; });
    }
    // no_stack has an edit but no stack, marked by band 1. no_edit has the stack but no edit.
    // Neither may put a request, so only band 0 gets rendered.
    AppState no_stack;
    no_stack.edit = session.state().edit;
    no_stack.edit->band = 1;
    AppState no_edit;
    no_edit.stack = session.state().stack;
    no_stack.request(*worker);
    no_edit.request(*worker);
    {
        std::lock_guard lock(renderer->mutex);
        renderer->released = true;
        renderer->changed.notify_all();
    }
    settle(300);
    {
        std::lock_guard lock(renderer->mutex);
        EXPECT_EQ(renderer->rendered, std::vector<double>{0});
    }

    // Copying no_stack keeps its edit, and adding the stack gives a state with both, so band 2
    // must reach the worker.
    AppState both = no_stack;
    both.stack = session.state().stack;
    both.edit->band = 2;
    both.request(*worker);
    std::unique_lock lock(renderer->mutex);
    ASSERT_TRUE(renderer->changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return renderer->rendered.size() == 2; }));
    EXPECT_EQ(renderer->rendered, (std::vector<double>{0, 2}));
}

// A render that throws (a failed allocation in the pool's tasks) fails that
// preview alone: the status line says so, the shown preview stays, and the
// next edit renders again.
TEST(RenderWorker, AFailedRenderIsReportedAndTheNextEditRendersAgain) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        QString status;
    };
    // Each kind of thrown value maps to its own status: bad_alloc reads as out of memory, a std
    // exception shows its what() text, and anything else reads as of unknown type.
    const Case cases[] = {
        {"allocation", [] { throw std::bad_alloc(); }, QStringLiteral("Preview failed: out of memory")},
        {"other", [] { throw std::runtime_error("no pixels"); },
         QStringLiteral("Preview failed: internal failure: no pixels")},
        {"no standard type", [] { throw 42; },
         QStringLiteral("Preview failed: internal failure: an exception of unknown type")},
    };
    for (const Case& k : cases) {
        TempDir dir;
        auto fail_next = std::make_shared<std::atomic<bool>>(false);
        // exchange clears the flag as it reads it, so exactly one render throws after the flag is
        // set.
        Session session([fail_next, fault = k.fault](const RenderRequest& request) {
            if (fail_next->exchange(false)) {
                fault();
            }
            return render_request(request);
        });
        ASSERT_TRUE(session.open(make_stack(dir.path(), 2))) << k.name;
        ASSERT_TRUE(session.previews_reach(1)) << k.name;
        const QImage shown = session.window->preview();

        // Sets the flag only after the first preview, so the load itself renders normally and the
        // next edit is the one that fails.
        fail_next->store(true);
        handle_sharp_outlines_edited(session.c);
        EXPECT_TRUE(wait_until([&] { return session.window->status_text() == k.status; }, 10000))
            << k.name << ": " << session.window->status_text().toStdString();
        // The preview count stays at 1 and the shown image is unchanged, so a failed render
        // delivers no image.
        EXPECT_EQ(session.previews->load(), 1) << k.name;
        EXPECT_EQ(session.window->preview(), shown) << k.name;

        // The edit after the failure renders normally and brings the preview count to 2.
        handle_sharp_outlines_edited(session.c);
        EXPECT_TRUE(session.previews_reach(2)) << k.name;
    }
}

TEST(RenderWorker, APreviewIsTheStackCompositeAtProxySize) {
    TempDir dir;
    Session session;
    ASSERT_TRUE(session.open(make_stack(dir.path(), 3)));
    const AppState& s = session.state();
    const RenderRequest request{*s.edit, 0, 0.0f, s.stack, nullptr};
    const QImage image = render_request(request);
    ASSERT_EQ(image.width(), static_cast<int>(s.stack->proxies[0].width()));
    ASSERT_EQ(image.height(), static_cast<int>(s.stack->proxies[0].height()));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);

    const render::PreviewImage plain = render::render_preview(
        s.stack->proxies, s.stack->mappings, app::selection(*s.edit, *s.stack));
    // Each row is compared through constScanLine, so QImage's row stride is never assumed to equal
    // plain.width * 4.
    for (std::uint32_t y = 0; y < plain.height; ++y) {
        ASSERT_EQ(std::memcmp(image.constScanLine(static_cast<int>(y)),
                              plain.pixels.data() + std::size_t{y} * plain.width * 4, plain.width * 4),
                  0)
            << "row " << y;
    }

    // A colour state without a transform (an unreadable profile) leaves it.
    auto identical = std::make_shared<const colour::ScreenColour>(
        colour::ScreenColour::make(std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>{1, 2, 3}));
    const QImage unconverted = render_request({*s.edit, 0, 0.0f, s.stack, identical});
    EXPECT_EQ(unconverted, image);
}

}  // namespace
}  // namespace quorel::controller::testing
