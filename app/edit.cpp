#include "app/edit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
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

// The plane that fits the samples best (least squares) with its focus at the
// pivot within [lo[0], hi[0]] and its slopes within [lo[1], hi[1]] and
// [lo[2], hi[2]]; pivot kept. The unknowns are v = (base, slope_x, slope_y)
// and the sum of squares is vᵀAv − 2cᵀv plus a constant. Where several planes
// fit equally well (one or two points, or points on one line), the one whose
// slopes are nearest the fitted plane's: a pull towards them, far too weak to
// move a plane that the points settle, makes the best plane unique. The sum is
// then strictly convex, so its minimum over the box is the best point of one
// of its 27 faces (each unknown free, or at its lower or its upper end): on
// each face the normal equations in the free unknowns give the face's best
// point, and the lowest sum among those that lie in the box is the minimum.
core::FocusPlane best_within(const core::FocusPlane& fitted, std::span<const core::FocusPointSample> samples,
                             const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    std::array<std::array<double, 3>, 3> A{};
    std::array<double, 3> c{};
    for (const core::FocusPointSample& s : samples) {
        const std::array<double, 3> a{1.0, s.x - fitted.centre_x, s.y - fitted.centre_y};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                A[i][j] += a[i] * a[j];
            }
            c[i] += s.position * a[i];
        }
    }
    const double pull = 1e-12 * static_cast<double>(samples.size());
    A[1][1] += pull;
    A[2][2] += pull;
    c[1] += pull * fitted.slope_x;
    c[2] += pull * fitted.slope_y;
    const auto sum = [&](const std::array<double, 3>& v) {
        double f = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            f += v[i] * (A[i][0] * v[0] + A[i][1] * v[1] + A[i][2] * v[2]) - 2.0 * c[i] * v[i];
        }
        return f;
    };

    std::array<double, 3> best{std::clamp(fitted.base, lo[0], hi[0]), std::clamp(fitted.slope_x, lo[1], hi[1]),
                               std::clamp(fitted.slope_y, lo[2], hi[2])};
    double best_sum = sum(best);
    for (int face = 0; face < 27; ++face) {
        // Fixed unknowns at their ends; the free ones solve their rows of
        // A v = c, the fixed ones' terms moved to the right-hand side, by
        // elimination (a positive definite matrix needs no pivoting).
        std::array<double, 3> v{};
        std::array<bool, 3> fixed{};
        std::array<std::size_t, 3> free{};
        std::size_t k = 0;
        for (std::size_t i = 0, code = static_cast<std::size_t>(face); i < 3; ++i, code /= 3) {
            fixed[i] = code % 3 != 0;
            if (fixed[i]) {
                v[i] = code % 3 == 1 ? lo[i] : hi[i];
            } else {
                free[k++] = i;
            }
        }
        std::array<std::array<double, 4>, 3> m{};
        for (std::size_t r = 0; r < k; ++r) {
            const std::size_t i = free[r];
            for (std::size_t q = 0; q < k; ++q) {
                m[r][q] = A[i][free[q]];
            }
            m[r][3] = c[i];
            for (std::size_t j = 0; j < 3; ++j) {
                m[r][3] -= fixed[j] ? A[i][j] * v[j] : 0.0;
            }
        }
        for (std::size_t p = 0; p < k; ++p) {
            for (std::size_t r = p + 1; r < k; ++r) {
                const double f = m[r][p] / m[p][p];
                for (std::size_t q = p; q < 4; ++q) {
                    m[r][q] -= f * m[p][q];
                }
            }
        }
        bool inside = true;
        for (std::size_t p = k; p-- > 0;) {
            double x = m[p][3];
            for (std::size_t q = p + 1; q < k; ++q) {
                x -= m[p][q] * v[free[q]];
            }
            const std::size_t i = free[p];
            v[i] = x / m[p][p];
            // Rounding may set a face's best point a hair beyond an end it
            // lies on.
            const double slack = 1e-12 * std::max({1.0, std::abs(lo[i]), std::abs(hi[i])});
            inside = inside && v[i] >= lo[i] - slack && v[i] <= hi[i] + slack;
            v[i] = std::clamp(v[i], lo[i], hi[i]);
        }
        if (inside && sum(v) < best_sum) {
            best = v;
            best_sum = sum(v);
        }
    }
    core::FocusPlane out = fitted;
    out.base = best[0];
    out.slope_x = best[1];
    out.slope_y = best[2];
    return out;
}

// The fitted plane held to what the sliders can show: slopes within
// ±tilt_limit, and the focus at the pivot within the stack, which is all the
// Focus slider reaches. Points close together on a steep scene ask for slopes
// beyond the sliders' ends, and points far from the pivot for a focus there
// beyond the stack. A fit within both limits stays as it is; any other is
// replaced by the plane within them that passes nearest the points. Holding
// only the quantity out of range instead would leave the others fitted for a
// plane that is no longer there, and every point out of focus.
core::FocusPlane within_sliders(const core::FocusPlane& fitted,
                                std::span<const core::FocusPointSample> samples, const core::FocusTable& focus) {
    const auto [lowest, highest] = std::minmax_element(focus.positions.begin(), focus.positions.end());
    if (lowest == focus.positions.end()) {
        return fitted;
    }
    const double limit = tilt_limit(focus);
    const std::array<double, 3> lo{*lowest, -limit, -limit};
    const std::array<double, 3> hi{*highest, limit, limit};
    const std::array<double, 3> v{fitted.base, fitted.slope_x, fitted.slope_y};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(v[i] >= lo[i] && v[i] <= hi[i])) {
            return best_within(fitted, samples, lo, hi);
        }
    }
    return fitted;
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

core::FocusPlane plane_after_touch(const SliderValues& values, const core::FocusPlane& plane,
                                   const core::FocusTable& focus) {
    core::FocusPlane out = plane_from_sliders(values, plane, focus);
    if (values.focus == slider_values(plane, focus).focus) {
        out.base = plane.base;
    }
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
