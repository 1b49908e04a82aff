#include "tools/make_stack/optics.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tools/make_stack/blur.hpp"

namespace quorel::make_stack {
namespace {

// The normalised centre of frame pixel (px, py); px and py may lie outside the frame.
core::Vec2 centre_of(const core::ImageGeometry& g, std::int64_t px, std::int64_t py) {
    return g.to_normalized(static_cast<double>(px) + 0.5, static_cast<double>(py) + 0.5);
}

// A rectangle of frame pixels [x0, x1) × [y0, y1), possibly reaching past the frame.
struct Window {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
    std::uint32_t width() const { return static_cast<std::uint32_t>(x1 - x0); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(y1 - y0); }
};

// One row of the sharp surface over `window`, with each pixel's box half-width.
void surface_row(const StackPlan& plan, std::size_t f, const Window& window, std::uint32_t row,
                 std::span<float> rgb, std::span<float> half_widths) {
    const core::ImageGeometry g = plan.geometry();
    const double pixel = plan.pixel_size(f);
    for (std::uint32_t i = 0; i < window.width(); ++i) {
        const core::Vec2 s = plan.to_scene(f, centre_of(g, window.x0 + i, window.y0 + row));
        const Rgb c = plan.scene.surface_colour(s, pixel);
        rgb[3 * i] = c.r;
        rgb[3 * i + 1] = c.g;
        rgb[3 * i + 2] = c.b;
        half_widths[i] = box_half_width(plan.blur_radius(plan.scene.surface_dioptres(s), f));
    }
}

// One row of a card's layer over `window`: colour premultiplied by coverage, then coverage.
void card_row(const StackPlan& plan, std::size_t f, const Card& card, const Window& window,
              std::uint32_t row, std::span<float> rgba) {
    const core::ImageGeometry g = plan.geometry();
    const double pixel = plan.pixel_size(f);
    for (std::uint32_t i = 0; i < window.width(); ++i) {
        const core::Vec2 s = plan.to_scene(f, centre_of(g, window.x0 + i, window.y0 + row));
        const float alpha = card.coverage(s, pixel);
        const Rgb c = alpha > 0.0f ? card.colour(s, plan.scene.pixels_per_unit) : Rgb{};
        rgba[4 * i] = alpha * c.r;
        rgba[4 * i + 1] = alpha * c.g;
        rgba[4 * i + 2] = alpha * c.b;
        rgba[4 * i + 3] = alpha;
    }
}

// Sizes a kept buffer: within its capacity nothing is allocated; beyond it the
// buffer is replaced at the exact size rather than grown geometrically.
void fit(Buffer<float>& buffer, std::size_t size) {
    if (size > buffer.capacity()) {
        buffer = Buffer<float>(size);
    } else {
        buffer.resize(size);
    }
}

// Pixels a two-pass tent of this half-width reaches, plus a guard pixel.
std::int64_t reach_of(float half_width) {
    return 2 * static_cast<std::int64_t>(std::ceil(half_width)) + 3;
}

void for_rows(std::uint32_t rows, auto&& body) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rows), [&](const auto& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) body(y);
    });
}

void lay_card(const StackPlan& plan, std::size_t f, const Card& card, FloatImage& image) {
    const core::ImageGeometry g = plan.geometry();
    const FramePlan& frame = plan.frames[f];
    const float half_width = box_half_width(plan.blur_radius(card.dioptres, f));
    const core::Vec2 centre = g.from_normalized(frame.magnification * card.centre.x + frame.drift.x,
                                                frame.magnification * card.centre.y + frame.drift.y);
    const double radius = card.reach() * frame.magnification * g.half_extent() + 1.0;
    const std::int64_t margin = reach_of(half_width);
    // The layer reaches past the frame where the card does, so the blur near
    // the frame's edge gathers the card's light from outside as a lens would.
    const Window window{static_cast<std::int64_t>(std::floor(centre.x - radius)) - margin,
                        static_cast<std::int64_t>(std::floor(centre.y - radius)) - margin,
                        static_cast<std::int64_t>(std::ceil(centre.x + radius)) + margin,
                        static_cast<std::int64_t>(std::ceil(centre.y + radius)) + margin};
    const std::int64_t ix0 = std::max<std::int64_t>(window.x0, 0);
    const std::int64_t iy0 = std::max<std::int64_t>(window.y0, 0);
    const std::int64_t ix1 = std::min<std::int64_t>(window.x1, image.width);
    const std::int64_t iy1 = std::min<std::int64_t>(window.y1, image.height);
    if (ix0 >= ix1 || iy0 >= iy1) {
        return;
    }
    const std::size_t w = window.width();
    Buffer<float> layer(w * window.height() * 4);
    for_rows(window.height(), [&](std::uint32_t y) {
        card_row(plan, f, card, window, y, std::span(layer).subspan(y * w * 4, w * 4));
    });
    const Buffer<float> half_widths(w * window.height(), half_width);
    defocus({layer, window.width(), window.height(), 4}, half_widths);
    for_rows(static_cast<std::uint32_t>(iy1 - iy0), [&](std::uint32_t r) {
        const std::int64_t y = iy0 + r;
        for (std::int64_t x = ix0; x < ix1; ++x) {
            const float* l = layer.data() + ((y - window.y0) * w + (x - window.x0)) * 4;
            float* o = image.samples.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
            for (int k = 0; k < 3; ++k) {
                o[k] = o[k] * (1.0f - l[3]) + l[k];
            }
        }
    });
}

}  // namespace

void render_optics(const StackPlan& plan, std::size_t f, OpticsScratch& scratch) {
    const core::ImageGeometry g = plan.geometry();
    const std::uint32_t width = g.width;
    const std::uint32_t height = g.height;
    // The surface is planar in dioptres, so its largest blur over the frame is
    // at a corner; the margin lets edge pixels gather light from beyond the frame.
    float widest = 0.0f;
    for (const auto& [px, py] : {std::pair{0u, 0u}, {width - 1, 0u}, {0u, height - 1}, {width - 1, height - 1}}) {
        const core::Vec2 s = plan.to_scene(f, g.pixel_center(px, py));
        widest = std::max(widest, box_half_width(plan.blur_radius(plan.scene.surface_dioptres(s), f)));
    }
    const std::int64_t margin = reach_of(widest);
    const Window window{-margin, -margin, width + margin, height + margin};
    const std::size_t w = window.width();
    Buffer<float>& surface = scratch.surface;
    Buffer<float>& half_widths = scratch.half_widths;
    fit(surface, w * window.height() * 3);
    fit(half_widths, w * window.height());
    for_rows(window.height(), [&](std::uint32_t y) {
        surface_row(plan, f, window, y, std::span(surface).subspan(y * w * 3, w * 3),
                    std::span(half_widths).subspan(y * w, w));
    });
    defocus({surface, window.width(), window.height(), 3}, half_widths);

    FloatImage& image = scratch.image;
    image.width = width;
    image.height = height;
    fit(image.samples, std::size_t{width} * height * 3);
    for_rows(height, [&](std::uint32_t y) {
        const float* from = surface.data() + ((y + margin) * w + margin) * 3;
        std::copy(from, from + std::size_t{width} * 3, image.samples.data() + std::size_t{y} * width * 3);
    });
    for (const Card& card : plan.scene.cards) {
        lay_card(plan, f, card, image);
    }
}

FloatImage render_optics(const StackPlan& plan, std::size_t f) {
    OpticsScratch scratch;
    render_optics(plan, f, scratch);
    return std::move(scratch.image);
}

}  // namespace quorel::make_stack
