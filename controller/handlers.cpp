#include "controller/handlers.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "controller/exporting.hpp"
#include "controller/opening.hpp"
#include "controller/presenters.hpp"

namespace quorel::controller {
namespace {

// The point index as a position in the list, none when it names no point.
std::optional<std::size_t> point_index(std::int32_t index, std::size_t count) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index);
}

// Runs `body(state, window)` under the state's lock, held until the body
// returns so its presenting and its render request see the state it changed;
// nothing when the window is gone.
template <class Body>
void with_window(const Controller& c, Body&& body) {
    std::lock_guard lock(c.state->mutex);
    ui::AppWindow* window = c.window.get();
    if (window != nullptr) {
        body(c.state->state, *window);
    }
}

// As with_window, for a body that needs the loaded stack and its edit:
// `body(state, stack, edit, window)`, nothing before the first stack loads.
template <class Body>
void with_edit(const Controller& c, Body&& body) {
    with_window(c, [&](AppState& s, ui::AppWindow& window) {
        if (s.stack && s.edit) {
            body(s, *s.stack, *s.edit, window);
        }
    });
}

// As with_edit, for a body that acts on one reference point:
// `body(state, stack, edit, window, i)`, nothing when `index` names no point.
template <class Body>
void with_point(const Controller& c, std::int32_t index, Body&& body) {
    with_edit(c, [&](AppState& s, const app::LoadedStack& stack, app::Edit& edit, ui::AppWindow& window) {
        if (const auto i = point_index(index, edit.points.size())) {
            body(s, stack, edit, window, *i);
        }
    });
}

// Fits the plane through the reference points (left as it is when there are
// none), presents points and plane, and queues a render.
void refit_points(const Controller& c, const AppState& s, const app::LoadedStack& stack, app::Edit& edit,
                  ui::AppWindow& window) {
    std::vector<double> confidences;
    if (!edit.points.empty()) {
        confidences = edit.fit_points(stack);
    }
    show_points(window, stack.width, stack.height, edit.points, confidences);
    show_plane(window, stack, edit);
    s.request(*c.worker);
}

}  // namespace

void handle_open_stack(const Controller& c) {
    const auto folder = c.dialogs->choose_folder(QStringLiteral("Choose a folder of TIFF frames"));
    if (folder) {
        open_stack(c, *folder);
    }
}

void handle_image_clicked(const Controller& c, float u, float v) {
    with_edit(c, [&](AppState& s, const app::LoadedStack& stack, app::Edit& edit, ui::AppWindow& window) {
        const core::Vec2 p = to_normalised(u, v, stack.width, stack.height);
        if (window.points_mode()) {
            edit.points.push_back(p);
            refit_points(c, s, stack, edit, window);
        } else {
            // The plane stays where it is: only its pivot moves, with the base
            // taken at the new pivot.
            edit.plane.base = edit.plane.position_at(p.x, p.y);
            edit.plane.centre_x = p.x;
            edit.plane.centre_y = p.y;
            show_plane(window, stack, edit);
        }
    });
}

void handle_point_moved(const Controller& c, std::int32_t index, float u, float v) {
    with_point(c, index, [&](AppState& s, const app::LoadedStack& stack, app::Edit& edit,
                             ui::AppWindow& window, std::size_t i) {
        edit.points[i] = to_normalised(u, v, stack.width, stack.height);
        refit_points(c, s, stack, edit, window);
    });
}

void handle_point_removed(const Controller& c, std::int32_t index) {
    with_point(c, index, [&](AppState& s, const app::LoadedStack& stack, app::Edit& edit,
                             ui::AppWindow& window, std::size_t i) {
        edit.points.erase(edit.points.begin() + static_cast<std::ptrdiff_t>(i));
        refit_points(c, s, stack, edit, window);
    });
}

void handle_clear_points(const Controller& c) {
    with_edit(c, [](AppState&, const app::LoadedStack& stack, app::Edit& edit, ui::AppWindow& window) {
        edit.points.clear();
        show_points(window, stack.width, stack.height, {}, {});
    });
}

void handle_reset_plane(const Controller& c) {
    // Needs only the stack: the band carries over from the edit when there is one.
    with_window(c, [&](AppState& s, ui::AppWindow& window) {
        if (!s.stack) {
            return;
        }
        const app::LoadedStack& stack = *s.stack;
        app::Edit fresh = app::Edit::make(stack);
        fresh.band = s.edit ? s.edit->band : 0.0;
        fresh.sharp_outlines = window.sharp_outlines();
        show_plane(window, stack, fresh);
        show_points(window, stack.width, stack.height, {}, {});
        s.edit = std::move(fresh);
        s.request(*c.worker);
    });
}

void handle_plane_edited(const Controller& c) {
    with_edit(c, [&](AppState& s, const app::LoadedStack& stack, app::Edit& edit, ui::AppWindow& window) {
        const app::SliderValues values{window.focus_value(), window.tilt_value(), window.swing_value()};
        edit.plane = app::plane_after_touch(values, edit.plane, stack.focus);
        show_plane_texts(window, stack, edit);
        s.request(*c.worker);
    });
}

void handle_thickness_edited(const Controller& c) {
    with_edit(c, [&](AppState& s, const app::LoadedStack&, app::Edit& edit, ui::AppWindow& window) {
        edit.band = window.extra_depth();
        window.set_depth_text(QString::fromStdString(depth_text(edit.band)));
        s.request(*c.worker);
    });
}

void handle_sharp_outlines_edited(const Controller& c) {
    with_edit(c, [&](AppState& s, const app::LoadedStack&, app::Edit& edit, ui::AppWindow& window) {
        edit.sharp_outlines = window.sharp_outlines();
        s.request(*c.worker);
    });
}

void handle_overlay_edited(const Controller& c) {
    with_window(c, [&](AppState& s, ui::AppWindow& window) {
        switch (window.overlay_index()) {
        case 2:
            s.overlay = OverlayChoice{2, window.sensitivity()};
            break;
        case 1:
            s.overlay = OverlayChoice{1, 0.0f};
            break;
        default:
            s.overlay = OverlayChoice{0, 0.0f};
            break;
        }
        s.request(*c.worker);
    });
}

void install_handlers(ui::AppWindow& window, const Controller& c) {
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

}  // namespace quorel::controller
