// The presenters: free functions that push the controller's state into the
// window (the plane into the sliders, their texts and the pivot marker; the
// focus points into the marker list) and errors into a message box. They only
// write window properties and never lock anything; the window raises no
// callback for values set here.
#pragma once

#include <QQuickWindow>
#include <QString>

#include <cstdint>
#include <span>
#include <string>

#include "app/edit.hpp"
#include "app/stack.hpp"
#include "controller/dialogs.hpp"
#include "core/geometry.hpp"
#include "ui/app_window.hpp"

namespace quorel::controller {

// A click's fractions (u, v) of the shown image to normalised coordinates of
// a W × H stack, and back.
core::Vec2 to_normalised(double u, double v, std::uint32_t W, std::uint32_t H);
core::Vec2 to_fractions(double x, double y, std::uint32_t W, std::uint32_t H);

struct PlaneTexts {
    std::string focus;
    std::string tilt;
    std::string swing;
};

// The Focus, Tilt and Swing value texts for a plane over this focus table.
PlaneTexts plane_texts(const core::FocusTable& focus, const core::FocusPlane& plane);

// The Extra depth value text: "off" below 0.05 frames, else "± {:.1} frames".
std::string depth_text(double band);

// Focus slider, Tilt, Swing, pivot marker, then the value texts.
void show_plane(ui::AppWindow& window, const app::LoadedStack& stack, const app::Edit& edit);
// The Focus, Tilt and Swing value texts only.
void show_plane_texts(ui::AppWindow& window, const app::LoadedStack& stack, const app::Edit& edit);
// The focus-point markers: rows replaced in place when the count is unchanged,
// else a new list. A point without a confidence, or with one of at least
// 0.35, is confident.
void show_points(ui::AppWindow& window, std::uint32_t W, std::uint32_t H,
                 std::span<const core::Vec2> points, std::span<const double> confidences);
// The error box titled "Quorel"; returns when dismissed.
void show_error(Dialogs& dialogs, const QString& text);

}  // namespace quorel::controller
