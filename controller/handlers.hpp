// The window's edit callbacks: each reads what it needs from the window,
// changes the edit (or the overlay choice) in the AppState under its lock,
// presents the result and, when the preview changes, queues a render before
// the lock is released. A handler whose precondition fails does nothing.
#pragma once

#include <cstdint>

#include "controller/controller.hpp"

namespace quorel::controller {

void handle_open_stack(const Controller& c);
void handle_image_clicked(const Controller& c, float u, float v);
void handle_point_moved(const Controller& c, std::int32_t index, float u, float v);
void handle_point_removed(const Controller& c, std::int32_t index);
void handle_clear_points(const Controller& c);
void handle_reset_plane(const Controller& c);
void handle_plane_edited(const Controller& c);
void handle_thickness_edited(const Controller& c);
void handle_sharp_outlines_edited(const Controller& c);
void handle_overlay_edited(const Controller& c);

// Installs the handlers above, in the start-up order, then export_result.
void install_handlers(ui::AppWindow& window, const Controller& c);

}  // namespace quorel::controller
