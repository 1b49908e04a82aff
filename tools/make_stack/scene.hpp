// The synthetic scene: a textured surface that recedes from the bottom of the
// picture to its top, flat textured cards standing in front of it (depth steps)
// and one featureless patch on the surface. Positions are scene units: the
// normalised coordinates of a frame at magnification 1 without drift (origin at
// the centre, unit half the longer side). Depths are dioptres (1 / metres).
#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry.hpp"

namespace quorel::make_stack {

// Linear light, 0 to 1 per channel.
struct Rgb {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
};

// A rounded rectangle facing the camera, so its depth is one value.
struct Card {
    core::Vec2 centre;     // scene units
    core::Vec2 half_size;  // scene units, along the card's own axes
    double corner = 0.0;   // corner radius, scene units
    double angle = 0.0;    // rotation of the card's axes, radians
    double dioptres = 0.0;
    Rgb tint;
    double stripe_period = 6.0;  // nominal-frame pixels
    double stripe_angle = 0.0;   // radians, in the card's own axes
    std::uint64_t texture = 0;
    double cos_angle = 1.0;  // cos(angle) and sin(angle), kept because every pixel needs them
    double sin_angle = 0.0;

    // Radius of a circle about the centre that holds the whole card, scene units.
    double reach() const;
    // The part of a pixel of side `pixel` (scene units) centred at s that the
    // card covers: a one-pixel ramp across the outline, 0 outside, 1 inside.
    float coverage(core::Vec2 s, double pixel) const;
    Rgb colour(core::Vec2 s, double pixels_per_unit) const;
};

// An axis-aligned rectangle, scene units.
struct Rect {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
};

struct Scene {
    // Nominal-frame pixels per scene unit; texture periods are set in these
    // pixels so the finest detail stays a few pixels wide at any frame size.
    double pixels_per_unit = 1.0;
    std::uint64_t texture = 0;
    // The surface is planar in dioptres: D = centre + slope_x·x + slope_y·y.
    double surface_centre = 0.0;
    double surface_slope_x = 0.0;
    double surface_slope_y = 0.0;
    Rect featureless;
    Rgb featureless_colour;
    std::vector<Card> cards;  // drawing order: far to near

    double surface_dioptres(core::Vec2 s) const;
    // The surface with its featureless patch, anti-aliased for pixels of side `pixel`.
    Rgb surface_colour(core::Vec2 s, double pixel) const;
    // What a sharp lens sees at s: the nearest card that covers at least half
    // of the pixel, else the surface.
    double visible_dioptres(core::Vec2 s, double pixel) const;
    Rgb sharp_colour(core::Vec2 s, double pixel) const;
};

// What the scene must fit: the frame shape and the dioptres of the nearest
// and the farthest frame focus, with the dioptres of one frame step.
struct SceneFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double near_dioptres = 0.0;
    double far_dioptres = 0.0;
    double step_dioptres = 0.0;  // positive
    std::uint32_t frames = 2;
    std::uint64_t seed = 0;
};

// The surface spans the focus range less a margin at each end (one frame at
// most), so every surface point is sharpest inside the stack; cards stand two
// to four frame steps in front of the surface behind them, in the upper part
// of the picture, and the featureless patch lies in the lower part.
Scene make_scene(const SceneFrame& frame);

}  // namespace quorel::make_stack
