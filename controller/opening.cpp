/*
 * Opens a stack in two halves: open_stack, on the UI thread, marks the window busy and starts the
 * loader thread, whose result is posted back to the UI thread and handled by show_load_result.
 * That function fills the window from the new stack, then, under the state's lock, installs the
 * stack and a fresh edit, sets the display colour and queues a render. update_screen is shared
 * with watch_display, which the one-second timer runs; it expects the caller to hold the state's
 * lock.
 */
#include "controller/opening.hpp"

#include <fmt/format.h>

#include "app/text.hpp"
#include "controller/display.hpp"
#include "controller/presenters.hpp"
#include "core/assert.hpp"

namespace quorel::controller {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void open_stack(const Controller& c, const std::filesystem::path& folder) {
    ui::AppWindow* window = c.window.get();
    QUOREL_ASSERT(window != nullptr, "the window exists while a stack is opened");
    window->set_busy(true);
    c.status->opening(*window);
    window->set_status_text(q(fmt::format("Reading {}…", app::file_name(folder))));
    // The first task runs the load off the UI thread; the second is handed its result and elapsed
    // time and posts them on, since show_load_result writes to the window.
    start_worker(
        [c, folder] {
            return app::stack::load(folder, [window = c.window](const app::LoadProgress& progress) {
                show_status(window, app::progress_text(progress));
            });
        },
        [c](std::expected<app::LoadedStack, app::Error> result, std::chrono::nanoseconds elapsed) {
            // Mutable so the captured result can be moved out into show_load_result.
            post_to_ui([c, result = std::move(result), elapsed]() mutable {
                show_load_result(c, std::move(result), elapsed);
            });
        });
}

void show_load_result(const Controller& c, std::expected<app::LoadedStack, app::Error> result,
                      std::chrono::nanoseconds elapsed) {
    ui::AppWindow* window = c.window.get();
    // The window may be gone by the time the posted result runs; the result is then dropped.
    if (window == nullptr) {
        return;
    }
    window->set_busy(false);
    if (!result) {
        const QString text = q(fmt::format("Could not open the stack: {:#}", result.error()));
        window->set_status_text(text);
        show_error(*c.dialogs, text);
        // Only once the box is dismissed: a preview shown while it is up was
        // asked for before the failure, and the stack still loaded has not
        // been worked on since.
        c.status->open_failed(text);
        return;
    }
    // Shared and const so render requests can keep the stack alive while the preview thread reads
    // it.
    auto stack = std::make_shared<const app::LoadedStack>(std::move(*result));
    app::Edit edit = app::Edit::make(*stack);
    // The new edit keeps the window's current Sharp outlines choice.
    edit.sharp_outlines = window->sharp_outlines();

    // The Focus and Extra depth maximum is the last frame index: 40 frames give 39.
    const float last = static_cast<float>(stack->frames.size() - 1);
    window->set_frames(frame_rows(*stack));
    window->set_stack_info(q(stack_summary(*stack)));
    window->set_window_title(q(fmt::format("Quorel — {}", app::file_name(stack->folder))));
    window->set_focus_max(last);
    window->set_depth_max(last);
    window->set_extra_depth(0.0f);
    window->set_depth_text(QStringLiteral("off"));
    window->set_tilt_limit(app::tilt_limit(stack->focus));
    window->set_stack_loaded(true);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    window->set_status_text(q(fmt::format("Loaded in {:.1f} s.", seconds)));
    show_plane(*window, *stack, edit);
    show_points(*window, stack->width, stack->height, edit.points, {});

    // The window writes above need no lock; only the state change and the render request do, and
    // the request is queued before the lock is released.
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    s.stack = std::move(stack);
    s.edit = std::move(edit);
    // Runs after the stack is moved in, since update_screen does nothing without one.
    update_screen(*window, s);
    s.request(*c.worker);
}

std::string stack_summary(const app::LoadedStack& stack) {
    // The bit depth shown is the first frame's.
    std::string text = fmt::format("{} frames · {} × {} px · {}-bit", stack.frames.size(),
                                   stack.width, stack.height,
                                   stack.frames.front().header.bits_per_sample);
    text += '\n';
    text += app::focus_source_text(stack.focus);
    text += '\n';
    text += stack.alignment_text();
    if (auto defects = stack.defects_text()) {
        text += '\n';
        text += *defects;
    }
    return text;
}

std::vector<ui::FrameRow> frame_rows(const app::LoadedStack& stack) {
    std::vector<ui::FrameRow> rows;
    rows.reserve(stack.frames.size());
    for (std::size_t i = 0; i < stack.frames.size(); ++i) {
        // Without distances from metadata the distance column stays empty.
        const std::string distance =
            stack.focus.from_metadata ? app::distance_text(stack.focus.positions[i]) : std::string();
        rows.push_back({q(distance), q(app::file_name(stack.frames[i].path))});
    }
    return rows;
}

void update_screen(ui::AppWindow& window, AppState& state) {
    if (!state.stack) {
        return;
    }
    // With no monitor found, the stack's profile is converted without a display profile and
    // state.display becomes empty.
    auto display = current_display(&window.window());
    std::optional<std::vector<std::uint8_t>> display_icc;
    if (display) {
        display_icc = std::move(display->profile);
    }
    auto screen = std::make_shared<const colour::ScreenColour>(
        colour::ScreenColour::make(state.stack->icc_profile(), display_icc));
    window.set_colour_text(q(screen->text()));
    state.screen = std::move(screen);
    state.display = display ? std::optional<std::string>(std::move(display->device_name))
                            : std::nullopt;
}

void watch_display(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || window == nullptr) {
        return;
    }
    const auto display = current_display(&window->window());
    const std::optional<std::string> name =
        display ? std::optional<std::string>(display->device_name) : std::nullopt;
    // Only a change of device name counts, and two missing monitors compare equal, so nothing is
    // redone.
    if (name == s.display) {
        return;
    }
    update_screen(*window, s);
    s.request(*c.worker);
}

}  // namespace quorel::controller
