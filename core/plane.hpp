// The user's plane of focus: a focus position that varies linearly over the
// output's normalised coordinates, centred at the pivot.
#pragma once

#include <optional>
#include <span>

namespace quorel::core {

// A point that must be in focus: normalised (x, y) and its focus position.
struct FocusPointSample {
    double x = 0.0;
    double y = 0.0;
    double position = 0.0;
};

struct FocusPlane {
    double centre_x = 0.0;  // pivot, normalised
    double centre_y = 0.0;
    double base = 0.0;      // focus position at the pivot (focus-table units)
    double slope_x = 0.0;   // focus-position change per normalised unit of x
    double slope_y = 0.0;   // … of y

    // Focus position at normalised (x, y).
    double position_at(double x, double y) const {
        return base + slope_x * (x - centre_x) + slope_y * (y - centre_y);
    }

    // The plane with this pivot fitted through the points (one: shifted; two:
    // the gentlest plane through both; more: least squares), none for no points.
    std::optional<FocusPlane> through_points(std::span<const FocusPointSample> points) const;

    friend bool operator==(const FocusPlane&, const FocusPlane&) = default;
};

}  // namespace quorel::core
