/*
 * Handles the window's events for the loaded stack. Each handler takes the shared state's mutex
 * and returns early when the stack, edit or window it needs is missing. It then changes the `Edit`
 * or overlay choice, redraws through the presenters and, where the render may change, calls
 * `s.request` on the worker. `install_handlers` binds every handler to its window signal with a
 * copy of the controller.
 */
#include "app/handlers.hpp"

#include <algorithm>
#include <vector>

#include "app/exporting.hpp"
#include "app/opening.hpp"
#include "app/presenters.hpp"

namespace quorel::app {
namespace {

// The point index as a position in the list, none when it names no point.
std::optional<std::size_t> point_index(std::int32_t index, std::size_t count) {
    // Example: -1, or 3 with three points, gives none, so a stale index from the window changes
    // nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index);
}

}  // namespace

void handle_open_stack(const Controller& c) {
    // A cancelled dialog returns no folder and nothing is opened.
    const auto folder = c.dialogs->choose_folder(QStringLiteral("Choose a folder of TIFF frames"));
    if (folder) {
        open_stack(c, *folder);
    }
}

void handle_image_clicked(const Controller& c, float u, float v) {
    // The lock is held through the window updates too, so the state cannot change between the
    // checks and the edit.
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || !s.edit || window == nullptr) {
        return;
    }
    const LoadedStack& stack = *s.stack;
    Edit& edit = *s.edit;
    const core::Vec2 p = to_normalised(u, v, stack.width, stack.height);
    if (window->points_mode()) {
        // Every added point refits the plane to all points, and the returned confidences, one per
        // point, are shown with them.
        edit.points.push_back(p);
        const std::vector<double> confidences = edit.fit_points(stack);
        show_points(*window, stack.width, stack.height, edit.points, confidences);
        show_plane(*window, stack, edit);
        s.request(*c.worker);
    } else {
        // The plane stays where it is: only its pivot moves, with the base
        // taken at the new pivot.
        edit.plane.base = edit.plane.position_at(p.x, p.y);
        edit.plane.centre_x = p.x;
        edit.plane.centre_y = p.y;
        show_plane(*window, stack, edit);
    }
}

void handle_point_moved(const Controller& c, std::int32_t index, float u, float v) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || !s.edit || window == nullptr) {
        return;
    }
    Edit& edit = *s.edit;
    const auto i = point_index(index, edit.points.size());
    if (!i) {
        return;
    }
    const LoadedStack& stack = *s.stack;
    // The point is replaced in place, so its index and the window's list stay in step before the
    // refit.
    edit.points[*i] = to_normalised(u, v, stack.width, stack.height);
    const std::vector<double> confidences = edit.fit_points(stack);
    show_points(*window, stack.width, stack.height, edit.points, confidences);
    show_plane(*window, stack, edit);
    s.request(*c.worker);
}

void handle_point_removed(const Controller& c, std::int32_t index) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || !s.edit || window == nullptr) {
        return;
    }
    Edit& edit = *s.edit;
    const auto i = point_index(index, edit.points.size());
    if (!i) {
        return;
    }
    const LoadedStack& stack = *s.stack;
    edit.points.erase(edit.points.begin() + static_cast<std::ptrdiff_t>(*i));
    std::vector<double> confidences;
    // With no points left the fit is not run: the plane keeps its last fit and the window gets
    // empty confidences.
    if (!edit.points.empty()) {
        confidences = edit.fit_points(stack);
    }
    show_points(*window, stack.width, stack.height, edit.points, confidences);
    show_plane(*window, stack, edit);
    s.request(*c.worker);
}

void handle_clear_points(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || !s.edit || window == nullptr) {
        return;
    }
    // Clearing points leaves the plane as last fitted and requests no render.
    s.edit->points.clear();
    show_points(*window, s.stack->width, s.stack->height, {}, {});
}

void handle_reset_plane(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || window == nullptr) {
        return;
    }
    const LoadedStack& stack = *s.stack;
    // Only a stack is needed: the band is kept from the old edit, or 0 without one, and the
    // outline setting is read from the window.
    Edit fresh = Edit::make(stack);
    fresh.band = s.edit ? s.edit->band : 0.0;
    fresh.sharp_outlines = window->sharp_outlines();
    show_plane(*window, stack, fresh);
    show_points(*window, stack.width, stack.height, {}, {});
    // The fresh edit is moved in only after it has been shown, because `show_plane` reads it from
    // the local.
    s.edit = std::move(fresh);
    s.request(*c.worker);
}

void handle_plane_edited(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.stack || !s.edit || window == nullptr) {
        return;
    }
    const LoadedStack& stack = *s.stack;
    Edit& edit = *s.edit;
    // Example: with 5 frames `last` is 4, so a focus of 7.3 becomes 4.0 and -1 becomes 0.
    const double last = static_cast<double>(stack.frames.size()) - 1.0;
    // At least 0 first, then at most n − 1.
    const double focus = std::min(std::max(static_cast<double>(window->focus_value()), 0.0), last);
    edit.plane.base = stack.focus.position_at(focus);
    edit.plane.slope_y = window->tilt_value();
    edit.plane.slope_x = window->swing_value();
    show_plane_texts(*window, stack, edit);
    s.request(*c.worker);
}

void handle_thickness_edited(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.edit || window == nullptr) {
        return;
    }
    // The text is formatted from the stored band, so it shows exactly what the render will use.
    s.edit->band = window->extra_depth();
    window->set_depth_text(QString::fromStdString(depth_text(s.edit->band)));
    s.request(*c.worker);
}

void handle_sharp_outlines_edited(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (!s.edit || window == nullptr) {
        return;
    }
    s.edit->sharp_outlines = window->sharp_outlines();
    s.request(*c.worker);
}

void handle_overlay_edited(const Controller& c) {
    std::lock_guard lock(c.state->mutex);
    AppState& s = c.state->state;
    ui::AppWindow* window = c.window.get();
    if (window == nullptr) {
        return;
    }
    // Only index 2 carries the sensitivity; 1 and 0 store 0, and any other index is treated as 0.
    // Neither a stack nor an edit is needed here.
    switch (window->overlay_index()) {
    case 2:
        s.overlay = OverlayChoice{2, window->sensitivity()};
        break;
    case 1:
        s.overlay = OverlayChoice{1, 0.0f};
        break;
    default:
        s.overlay = OverlayChoice{0, 0.0f};
        break;
    }
    s.request(*c.worker);
}

void install_handlers(ui::AppWindow& window, const Controller& c) {
    // Each lambda holds its own copy of `c`, so the callbacks do not depend on the caller's
    // controller staying alive.
    window.on_open_stack([c] { handle_open_stack(c); });
    window.on_plane_edited([c] { handle_plane_edited(c); });
    window.on_image_clicked([c](float u, float v) { handle_image_clicked(c, u, v); });
    window.on_point_moved(
        [c](std::int32_t index, float u, float v) { handle_point_moved(c, index, u, v); });
    window.on_point_removed([c](std::int32_t index) { handle_point_removed(c, index); });
    window.on_clear_points([c] { handle_clear_points(c); });
    window.on_reset_plane([c] { handle_reset_plane(c); });
    window.on_thickness_edited([c] { handle_thickness_edited(c); });
    window.on_sharp_outlines_edited([c] { handle_sharp_outlines_edited(c); });
    window.on_overlay_edited([c] { handle_overlay_edited(c); });
    window.on_export_result([c] { handle_export_result(c); });
}

}  // namespace quorel::app
