// The user's edit of the focus plane: focus points, the plane, the extra depth
// band and the choice of depth map. A plain value, copied whole into every
// render request and into an export.
#pragma once

#include <vector>

#include "core/focus.hpp"
#include "core/geometry.hpp"
#include "core/plane.hpp"
#include "render/selection.hpp"

namespace quorel::app {

struct LoadedStack;

struct Edit {
    std::vector<core::Vec2> points;  // normalised, in the order they were added
    core::FocusPlane plane;          // pivot normalised, base and slopes in focus-table units
    double band = 0.0;               // extra depth in frames; 0 is a pure plane
    bool sharp_outlines = true;      // set: the depth map that favours the nearer surface

    // A flat plane through the middle frame's focus position, pivot at the
    // centre, no points, no band, "Sharp outlines" on.
    static Edit make(const LoadedStack& stack);

    // Refits the plane through the points from the chosen depth map (the plane
    // stays when no fit exists) and returns each point's mean confidence. The
    // plane is held to what the sliders can show: slopes within ±tilt_limit,
    // the focus at the pivot within the stack, each as the sliders hold it;
    // within those limits it passes as near to the points as it can.
    std::vector<double> fit_points(const LoadedStack& stack);

    friend bool operator==(const Edit&, const Edit&) = default;
};

// The range of the Tilt and Swing sliders, and so of the plane's slopes: four
// times the focus table's span, at least 1e-6, in focus-table units per
// normalised unit. A 32-bit float, as the sliders hold it.
float tilt_limit(const core::FocusTable& focus);

// The Focus, Tilt and Swing sliders' values, 32-bit floats as the window
// holds them.
struct SliderValues {
    float focus = 0.0f;  // fractional frame index of the focus at the pivot
    float tilt = 0.0f;   // slope_y
    float swing = 0.0f;  // slope_x

    friend bool operator==(const SliderValues&, const SliderValues&) = default;
};

// What the sliders show for a plane: the focus at the pivot held to the stack.
SliderValues slider_values(const core::FocusPlane& plane, const core::FocusTable& focus);

// The plane the sliders stand for, about the pivot of `plane`: the Focus value
// held to 0 … n − 1 (at least 0 first) and turned into a focus position, the
// slopes as Tilt and Swing hold them. The sliders show this plane as the same
// values, so a plane made here survives any later round trip unchanged.
core::FocusPlane plane_from_sliders(const SliderValues& values, const core::FocusPlane& plane,
                                    const core::FocusTable& focus);

// The plane after a touch of the sliders: as plane_from_sliders, except that
// while the Focus slider still shows what slider_values shows for `plane`, the
// focus at the pivot stays as `plane` has it. That focus can lie beyond the
// stack, where the Focus slider stops at its end (a pivot moved far along a
// tilted plane puts it there): a touch of Tilt or Swing must not move it. The
// slopes need no such care: every plane an edit holds has the sliders' own.
core::FocusPlane plane_after_touch(const SliderValues& values, const core::FocusPlane& plane,
                                   const core::FocusTable& focus);

// What decides every output pixel's frame position for this edit, alike for
// the preview and the export: the stack's focus table, the edit's plane and
// band, and the depth map that "Sharp outlines" chooses. Refers to the stack,
// which must outlive it.
render::SelectionParams selection(const Edit& edit, const LoadedStack& stack);

}  // namespace quorel::app
