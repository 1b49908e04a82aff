#include "app/edit.hpp"

#include <algorithm>
#include <cmath>

#include "app/stack.hpp"

namespace quorel::app {

Edit Edit::make(const LoadedStack& stack) {
    const std::size_t n = stack.frames.size();
    Edit edit;
    // (n − 1)·0.5 is the middle frame, or halfway between the two middle ones.
    const double middle = n == 0 ? 0.0 : static_cast<double>(n - 1) * 0.5;
    edit.plane.base = stack.focus.position_at(middle);
    return edit;
}

std::vector<double> Edit::fit_points(const LoadedStack& stack) {
    const core::DepthMap& map = sharp_outlines ? stack.depth.favoured : stack.depth.plain;
    const double last = stack.frames.empty() ? 0.0 : static_cast<double>(stack.frames.size() - 1);
    std::vector<core::FocusPointSample> samples;
    std::vector<double> confidences;
    samples.reserve(points.size());
    confidences.reserve(points.size());
    for (const core::Vec2& p : points) {
        const core::Pick pick = map.pick(p.x, p.y, 3);
        const double index = std::clamp(pick.position, 0.0, last);
        samples.push_back({p.x, p.y, stack.focus.position_at(index)});
        confidences.push_back(pick.certainty);
    }
    if (auto fitted = plane.through_points(samples)) {
        plane = *fitted;
        // Points close together on a steep scene can ask for a slope beyond the
        // sliders' range. Each slope is held to the slider's end, as the slider
        // would show it, so that the sliders, their texts and the rendered plane
        // agree and the next slider touch reads back this very plane. The fit's
        // focus at the pivot stays.
        const double limit = tilt_limit(stack.focus);
        plane.slope_x = std::clamp(plane.slope_x, -limit, limit);
        plane.slope_y = std::clamp(plane.slope_y, -limit, limit);
    }
    return confidences;
}

float tilt_limit(const core::FocusTable& focus) {
    const double first = focus.positions.empty() ? 0.0 : focus.positions.front();
    const double last = focus.positions.empty() ? 0.0 : focus.positions.back();
    // fmax and fmin ignore a NaN operand; a NaN span falls to the floor.
    const double span = 4.0 * (std::fmax(first, last) - std::fmin(first, last));
    return static_cast<float>(std::fmax(span, 1e-6));
}

render::SelectionParams selection(const Edit& edit, const LoadedStack& stack) {
    return render::SelectionParams{
        .focus = std::cref(stack.focus),
        .centre_x = edit.plane.centre_x,
        .centre_y = edit.plane.centre_y,
        .base = edit.plane.base,
        .slope_x = edit.plane.slope_x,
        .slope_y = edit.plane.slope_y,
        .band = edit.band,
        .depth = edit.sharp_outlines ? &stack.depth.favoured : &stack.depth.plain,
    };
}

}  // namespace quorel::app
