/*
 * Fits a focus plane with a fixed pivot through focus points. One point keeps the slopes and moves
 * the base. Two give the least-steep plane through both. Three or more solve the least-squares
 * normal equations by Cramer's rule, and fall back to the farthest pair when the points are
 * collinear or coincide.
 */
#include "core/plane.hpp"

#include <algorithm>
#include <cmath>

namespace quorel::core {

namespace {

FocusPlane through_two(const FocusPlane& plane, const FocusPointSample& p1,
                       const FocusPointSample& p2) {
    FocusPlane out = plane;
    const double dx = p2.x - p1.x;
    const double dy = p2.y - p1.y;
    const double m = dx * dx + dy * dy;
    // Coinciding points give no direction, so the slopes stay as they are and the base passes
    // through the mean of the two positions.
    if (m < 1e-12) {
        out.base = (p1.position + p2.position) / 2.0 - plane.slope_x * (p1.x - plane.centre_x) -
                   plane.slope_y * (p1.y - plane.centre_y);
        return out;
    }
    // The gentlest plane through both: its gradient lies along the joining line.
    const double dz = p2.position - p1.position;
    // The slope along the joining line is dz over the distance: points (0, 0) at 1 and (2, 0) at 3
    // give m = 4, slope_x = 2 · 2 / 4 = 1 and slope_y = 0.
    out.slope_x = dx * dz / m;
    out.slope_y = dy * dz / m;
    out.base = p1.position + out.slope_x * (plane.centre_x - p1.x) +
               out.slope_y * (plane.centre_y - p1.y);
    return out;
}

double det3(double a, double b, double c, double d, double e, double f, double g, double h,
            double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

}  // namespace

std::optional<FocusPlane> FocusPlane::through_points(std::span<const FocusPointSample> points) const {
    if (points.empty()) {
        return std::nullopt;
    }
    if (points.size() == 1) {
        FocusPlane out = *this;
        const auto& p = points[0];
        out.base = p.position - slope_x * (p.x - centre_x) - slope_y * (p.y - centre_y);
        return out;
    }
    if (points.size() == 2) {
        return through_two(*this, points[0], points[1]);
    }

    // Offsets are taken from the pivot, so the fitted base is the position at the pivot itself.
    double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, n = 0, szx = 0, szy = 0, sz = 0;
    for (const auto& p : points) {
        const double dx = p.x - centre_x;
        const double dy = p.y - centre_y;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
        sx += dx;
        sy += dy;
        n += 1.0;
        szx += p.position * dx;
        szy += p.position * dy;
        sz += p.position;
    }
    const double det = det3(sxx, sxy, sx, sxy, syy, sy, sx, sy, n);
    const double m = std::max({std::abs(sxx), std::abs(syy), std::abs(sxy), std::abs(sx),
                               std::abs(sy), std::abs(n)});
    // The tolerance is relative to the cube of the largest sum, since det is a product of three
    // sums.
    if (std::abs(det) <= 1e-9 * std::max(m * m * m, 1e-300)) {
        // Collinear or coinciding points: fall back to the outermost pair; the
        // first farthest pair wins.
        std::size_t bi = 0;
        std::size_t bj = 1;
        double best = -1.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            for (std::size_t j = i + 1; j < points.size(); ++j) {
                const double dx = points[j].x - points[i].x;
                const double dy = points[j].y - points[i].y;
                const double d = dx * dx + dy * dy;
                if (d > best) {
                    best = d;
                    bi = i;
                    bj = j;
                }
            }
        }
        return through_two(*this, points[bi], points[bj]);
    }
    FocusPlane out = *this;
    // This is Cramer's rule on [sxx sxy sx; sxy syy sy; sx sy n] · (slope_x, slope_y, base) =
    // (szx, szy, sz), with each column replaced in turn by the right-hand side.
    out.slope_x = det3(szx, sxy, sx, szy, syy, sy, sz, sy, n) / det;
    out.slope_y = det3(sxx, szx, sx, sxy, szy, sy, sx, sz, n) / det;
    out.base = det3(sxx, sxy, szx, sxy, syy, szy, sx, sy, sz) / det;
    return out;
}

}  // namespace quorel::core
