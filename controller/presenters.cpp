#include "controller/presenters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/text.hpp"

namespace quorel::controller {
namespace {

double half_long_side(std::uint32_t W, std::uint32_t H) {
    return static_cast<double>(std::max(W, H)) / 2.0;
}

// A slope with its sign always written; one that rounds to zero reads
// "+0.00" like every other zero, whichever side it lies on.
std::string slope_text(double slope, const char* unit) {
    std::string number = fmt::format("{:+.2f}", slope);
    if (number == "-0.00") {
        number = "+0.00";
    }
    return fmt::format("{} {}", number, unit);
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// All in 64-bit floats: x = (u·W − W/2) / h and back u = (W/2 + x·h) / W,
// likewise for y with H, where h is half the longer side.
core::Vec2 to_normalised(double u, double v, std::uint32_t W, std::uint32_t H) {
    const double width = W;
    const double height = H;
    const double h = half_long_side(W, H);
    return {(u * width - width / 2.0) / h, (v * height - height / 2.0) / h};
}

core::Vec2 to_fractions(double x, double y, std::uint32_t W, std::uint32_t H) {
    const double width = W;
    const double height = H;
    const double h = half_long_side(W, H);
    return {(width / 2.0 + x * h) / width, (height / 2.0 + y * h) / height};
}

PlaneTexts plane_texts(const core::FocusTable& focus, const core::FocusPlane& plane) {
    // A stack of fewer than two frames has no axis to place the base on: frame 1.
    const double frame = focus.index_at(plane.base) + 1.0;
    const char* unit = focus.from_metadata ? "D" : "frames";
    PlaneTexts texts;
    if (focus.from_metadata) {
        texts.focus = fmt::format("{}  ·  frame {:.1f}", app::distance_text(std::fmax(plane.base, 0.0)),
                                  frame);
    } else {
        texts.focus = fmt::format("frame {:.1f} of {}", frame, focus.positions.size());
    }
    texts.tilt = slope_text(plane.slope_y, unit);
    texts.swing = slope_text(plane.slope_x, unit);
    return texts;
}

std::string depth_text(double band) {
    return band < 0.05 ? std::string("off") : fmt::format("± {:.1f} frames", band);
}

void show_plane(ui::AppWindow& window, const app::LoadedStack& stack, const app::Edit& edit) {
    const core::FocusPlane& plane = edit.plane;
    const app::SliderValues values = app::slider_values(plane, stack.focus);
    window.set_focus_value(values.focus);
    window.set_tilt_value(values.tilt);
    window.set_swing_value(values.swing);
    const core::Vec2 pivot = to_fractions(plane.centre_x, plane.centre_y, stack.width, stack.height);
    window.set_pivot_x(static_cast<float>(pivot.x));
    window.set_pivot_y(static_cast<float>(pivot.y));
    show_plane_texts(window, stack, edit);
}

void show_plane_texts(ui::AppWindow& window, const app::LoadedStack& stack, const app::Edit& edit) {
    const PlaneTexts texts = plane_texts(stack.focus, edit.plane);
    window.set_focus_text(q(texts.focus));
    window.set_tilt_text(q(texts.tilt));
    window.set_swing_text(q(texts.swing));
}

void show_points(ui::AppWindow& window, std::uint32_t W, std::uint32_t H,
                 std::span<const core::Vec2> points, std::span<const double> confidences) {
    std::vector<ui::FocusPoint> rows;
    rows.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const core::Vec2 f = to_fractions(points[i].x, points[i].y, W, H);
        const bool confident = i >= confidences.size() || confidences[i] >= 0.35;
        rows.push_back({static_cast<float>(f.x), static_cast<float>(f.y), confident});
    }
    ui::FocusPointModel& model = window.points();
    if (model.count() == static_cast<int>(rows.size())) {
        // Same count: rows change in place, so a marker being dragged stays.
        model.replace_rows(std::move(rows));
    } else {
        window.set_points(std::move(rows));
    }
}

void show_error(Dialogs& dialogs, const QString& text) {
    dialogs.error_box(QStringLiteral("Quorel"), text);
}

}  // namespace quorel::controller
