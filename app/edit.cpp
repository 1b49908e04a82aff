#include "app/edit.hpp"

#include <algorithm>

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
    }
    return confidences;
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
