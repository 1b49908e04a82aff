#include "app/edit.hpp"

#include <algorithm>
#include <cmath>
#include <span>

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

namespace {

// The focus at the pivot that fits the samples best with the plane's slopes
// fixed (least squares): the mean of what each sample asks for there.
double best_base(const core::FocusPlane& plane, std::span<const core::FocusPointSample> samples) {
    double sum = 0.0;
    for (const core::FocusPointSample& s : samples) {
        sum += s.position - plane.slope_x * (s.x - plane.centre_x) -
               plane.slope_y * (s.y - plane.centre_y);
    }
    return sum / static_cast<double>(samples.size());
}

// The slopes that fit the samples best with the plane's focus at the pivot
// fixed (least squares). Where the samples settle only the slope along one
// line through the pivot (one sample, or all on that line), the gentlest
// slopes: the gradient along that line. Samples all on the pivot leave the
// slopes as they are.
void fit_slopes(core::FocusPlane& plane, std::span<const core::FocusPointSample> samples) {
    double sxx = 0.0, sxy = 0.0, syy = 0.0, szx = 0.0, szy = 0.0;
    for (const core::FocusPointSample& s : samples) {
        const double dx = s.x - plane.centre_x;
        const double dy = s.y - plane.centre_y;
        const double z = s.position - plane.base;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
        szx += z * dx;
        szy += z * dy;
    }
    const double m = std::max(sxx, syy);
    if (m < 1e-12) {
        return;
    }
    const double det = sxx * syy - sxy * sxy;
    if (det > 1e-9 * m * m) {
        plane.slope_x = (szx * syy - szy * sxy) / det;
        plane.slope_y = (sxx * szy - sxy * szx) / det;
    } else {
        plane.slope_x = szx / (sxx + syy);
        plane.slope_y = szy / (sxx + syy);
    }
}

// Holds each slope to ±limit; true when one was beyond it.
bool hold_slopes(core::FocusPlane& plane, double limit) {
    const core::FocusPlane fitted = plane;
    plane.slope_x = std::clamp(plane.slope_x, -limit, limit);
    plane.slope_y = std::clamp(plane.slope_y, -limit, limit);
    return plane != fitted;
}

// The fitted plane held to what the sliders can show, as near to the samples
// as the limits let it pass. Points close together on a steep scene ask for
// slopes beyond the sliders' ends; points far from the pivot can ask for a
// focus at the pivot beyond the stack, which the Focus slider cannot show.
// Each limit is met by fitting what is still free again: slopes held to their
// ends take the focus that fits the points best with them; a focus beyond the
// stack is held to its nearer end and the plane turned about the pivot
// towards the points, so that they stay sharp where the slopes allow it
// (holding the focus alone would shift the plane away from every point).
core::FocusPlane within_sliders(core::FocusPlane plane, std::span<const core::FocusPointSample> samples,
                                const core::FocusTable& focus) {
    const double limit = tilt_limit(focus);
    if (hold_slopes(plane, limit)) {
        plane.base = best_base(plane, samples);
    }
    const auto [lowest, highest] = std::minmax_element(focus.positions.begin(), focus.positions.end());
    if (lowest == focus.positions.end()) {
        return plane;
    }
    if (plane.base < *lowest || plane.base > *highest) {
        plane.base = std::clamp(plane.base, *lowest, *highest);
        fit_slopes(plane, samples);
        hold_slopes(plane, limit);
        plane.base = std::clamp(best_base(plane, samples), *lowest, *highest);
    }
    return plane;
}

}  // namespace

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
        // The plane rendered is the one the sliders show, to their last bit, so
        // that the next touch of one slider changes only its own quantity.
        const core::FocusPlane held = within_sliders(*fitted, samples, stack.focus);
        plane = plane_from_sliders(slider_values(held, stack.focus), held, stack.focus);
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

SliderValues slider_values(const core::FocusPlane& plane, const core::FocusTable& focus) {
    return {static_cast<float>(focus.index_at(plane.base)), static_cast<float>(plane.slope_y),
            static_cast<float>(plane.slope_x)};
}

core::FocusPlane plane_from_sliders(const SliderValues& values, const core::FocusPlane& plane,
                                    const core::FocusTable& focus) {
    const double last = static_cast<double>(focus.positions.size()) - 1.0;
    core::FocusPlane out = plane;
    out.base = focus.position_at(std::min(std::max(static_cast<double>(values.focus), 0.0), last));
    out.slope_y = values.tilt;
    out.slope_x = values.swing;
    return out;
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
