/*
 * Builds and samples the synthetic scene. make_scene draws every parameter of one Scene from a
 * seeded Stream in a fixed order: a surface that is planar in dioptres, a featureless patch and
 * four cards, which it then sorts far to near. The Scene and Card methods answer questions about
 * one scene-unit position: depth, coverage and colour. Textures come from value_noise keyed by
 * hashes of the seed, so each answer depends only on position and seed. sharp_colour paints the
 * cards in vector order and visible_dioptres searches them in reverse, so both depend on that
 * final sort.
 */
#include "tools/make_stack/scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "tools/make_stack/random.hpp"

namespace quorel::make_stack {
namespace {

// Smoothly interpolated lattice noise in [0, 1); (x, y) in lattice cells.
double value_noise(double x, double y, std::uint64_t key) {
    // Going through int64 keeps negative cells distinct. As unsigned, cell -1 becomes 2^64-1 and
    // adding 1 wraps to 0, so its neighbour is still cell 0 and the noise stays continuous across
    // the origin.
    const double fx = std::floor(x);
    const double fy = std::floor(y);
    const auto ix = static_cast<std::uint64_t>(static_cast<std::int64_t>(fx));
    const auto iy = static_cast<std::uint64_t>(static_cast<std::int64_t>(fy));
    const auto lattice = [key](std::uint64_t i, std::uint64_t j) {
        return unit_interval(mix64(key + i * 0x9e3779b97f4a7c15ULL + j * 0xc2b2ae3d27d4eb4fULL));
    };
    const double tx = x - fx;
    const double ty = y - fy;
    // Smoothstep 3t² - 2t³ has zero slope at t = 0 and t = 1, so the blend has no creases at cell
    // borders; t = 0.5 gives 0.25 × 2 = 0.5.
    const double sx = tx * tx * (3.0 - 2.0 * tx);
    const double sy = ty * ty * (3.0 - 2.0 * ty);
    const double top = lattice(ix, iy) + sx * (lattice(ix + 1, iy) - lattice(ix, iy));
    const double bottom = lattice(ix, iy + 1) + sx * (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1));
    return top + sy * (bottom - top);
}

// Periods in nominal-frame pixels and amplitudes of the surface's brightness
// octaves. The finest, a little over two pixels, is what a focus measure
// sees; the periods are not whole numbers so no octave locks onto the pixel grid.
constexpr std::array<double, 7> kPeriods{2.2, 4.4, 8.8, 17.6, 35.2, 70.4, 140.8};
constexpr std::array<double, 7> kAmplitudes{0.16, 0.14, 0.11, 0.09, 0.08, 0.07, 0.07};

// Signed distance from p to a rounded rectangle centred at the origin.
double rounded_rect_distance(core::Vec2 p, core::Vec2 half, double corner) {
    // Shrinks the box by the corner radius, takes the exact distance to that sharp box, then
    // subtracts the radius, so the result is negative inside and zero on the outline. With half
    // (2, 1) and corner 0, the point (3, 0) gives 1 and the centre gives -1.
    const double qx = std::abs(p.x) - (half.x - corner);
    const double qy = std::abs(p.y) - (half.y - corner);
    const double ox = std::max(qx, 0.0);
    const double oy = std::max(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - corner;
}

// Maps a signed distance to coverage over a one-pixel band: distance 0 gives 0.5, -pixel/2 or
// deeper gives 1, and +pixel/2 or farther gives 0.
float ramp(double distance, double pixel) {
    return static_cast<float>(std::clamp(0.5 - distance / pixel, 0.0, 1.0));
}

Rgb mix(Rgb under, Rgb over, float alpha) {
    return {under.r + alpha * (over.r - under.r), under.g + alpha * (over.g - under.g),
            under.b + alpha * (over.b - under.b)};
}

core::Vec2 card_local(const Card& card, core::Vec2 s) {
    const double dx = s.x - card.centre.x;
    const double dy = s.y - card.centre.y;
    return {card.cos_angle * dx + card.sin_angle * dy, -card.sin_angle * dx + card.cos_angle * dy};
}

}  // namespace

double Card::reach() const {
    return std::sqrt(half_size.x * half_size.x + half_size.y * half_size.y);
}

float Card::coverage(core::Vec2 s, double pixel) const {
    const double dx = s.x - centre.x;
    const double dy = s.y - centre.y;
    // A point farther than reach + pixel from the centre is at least one pixel outside the card,
    // where ramp returns 0 anyway, so this only skips the distance field; comparing squares avoids
    // a square root.
    const double outer = reach() + pixel;
    if (dx * dx + dy * dy > outer * outer) {
        return 0.0f;
    }
    return ramp(rounded_rect_distance(card_local(*this, s), half_size, corner), pixel);
}

Rgb Card::colour(core::Vec2 s, double pixels_per_unit) const {
    const core::Vec2 p = card_local(*this, s);
    const double u = p.x * pixels_per_unit;
    const double v = p.y * pixels_per_unit;
    const double along = (u * std::cos(stripe_angle) + v * std::sin(stripe_angle)) / stripe_period;
    const double level = 0.45 + 0.22 * std::sin(2.0 * std::numbers::pi * along) +
                         0.12 * (value_noise(u / 2.2, v / 2.2, texture) - 0.5) +
                         0.12 * (value_noise(u / 4.4, v / 4.4, texture + 1) - 0.5);
    const auto l = static_cast<float>(level);
    return {l * tint.r, l * tint.g, l * tint.b};
}

double Scene::surface_dioptres(core::Vec2 s) const {
    return surface_centre + surface_slope_x * s.x + surface_slope_y * s.y;
}

Rgb Scene::surface_colour(core::Vec2 s, double pixel) const {
    const double u = s.x * pixels_per_unit;
    const double v = s.y * pixels_per_unit;
    double level = 0.42;
    // The amplitudes sum to 0.72, and each octave adds at most half its amplitude either way, so
    // level stays between 0.06 and 0.78.
    for (std::size_t k = 0; k < kPeriods.size(); ++k) {
        level += kAmplitudes[k] * (value_noise(u / kPeriods[k], v / kPeriods[k], texture + k) - 0.5);
    }
    const double warm = value_noise(u / 400.0, v / 400.0, texture + 100) - 0.5;
    const double cool = value_noise(u / 400.0, v / 400.0, texture + 101) - 0.5;
    const auto l = static_cast<float>(level);
    const Rgb textured{l * static_cast<float>(1.05 + 0.3 * warm), l,
                       l * static_cast<float>(0.85 + 0.3 * cool)};
    const core::Vec2 patch_centre{(featureless.x0 + featureless.x1) / 2, (featureless.y0 + featureless.y1) / 2};
    const core::Vec2 patch_half{(featureless.x1 - featureless.x0) / 2, (featureless.y1 - featureless.y0) / 2};
    const double d = rounded_rect_distance({s.x - patch_centre.x, s.y - patch_centre.y}, patch_half, 0.0);
    return mix(textured, featureless_colour, ramp(d, pixel));
}

double Scene::visible_dioptres(core::Vec2 s, double pixel) const {
    // Cards are stored far to near, so walking backwards returns the nearest covering card first;
    // a pixel centred exactly on an outline has coverage 0.5 and counts as card.
    for (auto card = cards.rbegin(); card != cards.rend(); ++card) {
        if (card->coverage(s, pixel) >= 0.5f) {
            return card->dioptres;
        }
    }
    return surface_dioptres(s);
}

Rgb Scene::sharp_colour(core::Vec2 s, double pixel) const {
    Rgb colour = surface_colour(s, pixel);
    for (const Card& card : cards) {
        const float alpha = card.coverage(s, pixel);
        if (alpha > 0.0f) {
            // The optics lay a card's premultiplied layer the same way, so an
            // unblurred frame matches this bit for bit.
            const Rgb c = card.colour(s, pixels_per_unit);
            colour = {colour.r * (1.0f - alpha) + alpha * c.r, colour.g * (1.0f - alpha) + alpha * c.g,
                      colour.b * (1.0f - alpha) + alpha * c.b};
        }
    }
    return colour;
}

Scene make_scene(const SceneFrame& frame) {
    const core::ImageGeometry geometry{frame.width, frame.height};
    const core::Vec2 extent = geometry.normalized_extent();
    // All plan draws come from this one stream in call order, so each value depends on how many
    // draws precede it: adding, removing or reordering a draw changes every later parameter for
    // the same seed.
    Stream draw(frame.seed, 1);

    Scene scene;
    scene.pixels_per_unit = geometry.half_extent();
    scene.texture = hash(frame.seed, 2);

    const double span = frame.near_dioptres - frame.far_dioptres;
    // The margin is a quarter step per frame beyond the first, capped at one step: 3 frames give
    // 0.5 step, and 5 or more give a full step.
    const double margin = std::min(1.0, 0.25 * (frame.frames - 1)) * frame.step_dioptres;
    const double across = 0.08 * span;
    scene.surface_centre = (frame.near_dioptres + frame.far_dioptres) / 2;
    // One draw picks whether the surface tilts nearer on the left or on the right. The y slope
    // takes what remains of span/2 after the margin and this tilt, so the corners reach exactly
    // the range less the margin. Example: near 10, far 2, step 0.5 and 17 frames give span 8,
    // margin 0.5, across 0.64 and a y term of ±2.86, so the surface runs from 2.5 to 9.5.
    scene.surface_slope_x = (draw.uniform() < 0.5 ? -across : across) / extent.x;
    // y grows downwards and the bottom of the picture is the near end.
    scene.surface_slope_y = (span / 2 - margin - across) / extent.y;

    const double patch_w = 0.14 * extent.x;
    const double patch_h = 0.14 * extent.y;
    // The draws keep the whole patch within ±0.8 of the extent across and between 0.45 and 0.85 of
    // it downwards, that is in the lower half.
    const double patch_x = draw.uniform(-0.8 * extent.x, 0.8 * extent.x - patch_w);
    const double patch_y = draw.uniform(0.45 * extent.y, 0.85 * extent.y - patch_h);
    scene.featureless = {patch_x, patch_y, patch_x + patch_w, patch_y + patch_h};
    scene.featureless_colour = {0.46f, 0.45f, 0.42f};

    constexpr std::array<Rgb, 4> kTints{Rgb{1.0f, 0.55f, 0.4f}, Rgb{0.45f, 0.75f, 1.0f},
                                        Rgb{0.6f, 1.0f, 0.5f}, Rgb{1.0f, 0.9f, 0.45f}};
    const double nearest_card = frame.near_dioptres - 0.3 * frame.step_dioptres;
    for (std::size_t i = 0; i < kTints.size(); ++i) {
        Card card;
        const double short_side = std::min(extent.x, extent.y);
        card.half_size = {draw.uniform(0.12, 0.24) * short_side, draw.uniform(0.12, 0.24) * short_side};
        card.corner = draw.uniform(0.0, 1.0) * std::min(card.half_size.x, card.half_size.y);
        card.angle = draw.uniform(-0.6, 0.6);
        card.cos_angle = std::cos(card.angle);
        card.sin_angle = std::sin(card.angle);
        // Cards may overlap a little, which shows the nearer one occluding the
        // other, but no card may hide most of another.
        for (int attempt = 0; attempt < 50; ++attempt) {
            card.centre = {draw.uniform(-0.75 * extent.x, 0.75 * extent.x),
                           draw.uniform(-0.75 * extent.y, 0.0)};
            const bool apart = std::all_of(scene.cards.begin(), scene.cards.end(), [&](const Card& other) {
                return std::hypot(card.centre.x - other.centre.x, card.centre.y - other.centre.y) >
                       0.8 * (card.reach() + other.reach());
            });
            if (apart) {
                break;
            }
        }
        const double behind = scene.surface_dioptres(card.centre);
        // Two to four steps in front of the surface at the card's centre: with the surface at 5.0
        // and step 0.5 that is 6.0 to 7.0 before the cap.
        card.dioptres = std::min(behind + draw.uniform(2.0, 4.0) * frame.step_dioptres, nearest_card);
        card.tint = kTints[i];
        card.stripe_period = draw.uniform(5.0, 9.0);
        card.stripe_angle = draw.uniform(0.0, std::numbers::pi);
        card.texture = hash(frame.seed, 3, i);
        scene.cards.push_back(card);
    }
    // Ascending dioptres puts the farthest card first. The stable sort keeps draw order among
    // equal depths, such as two cards that both hit the cap.
    std::stable_sort(scene.cards.begin(), scene.cards.end(),
                     [](const Card& l, const Card& r) { return l.dioptres < r.dioptres; });
    return scene;
}

}  // namespace quorel::make_stack
