/*
 * Produces the ground truth on the reference frame's pixel grid. Each pixel centre is mapped to
 * scene units through the reference frame. The visible depth is then turned into a fractional
 * frame index, or the sharp colour is scaled by the reference gain and quantised to 16 bits. The
 * whole-image functions allocate the buffer and fill it in parallel, giving each row function a
 * disjoint row span.
 */
#include "tools/make_stack/truth.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/assert.hpp"
#include "tools/make_stack/sensor.hpp"

namespace quorel::make_stack {

void true_depth_row(const StackPlan& plan, std::uint32_t y, std::span<float> out) {
    const core::ImageGeometry g = plan.geometry();
    // Coverage is judged at the reference frame's pixel size, so which card covers half a pixel
    // matches that frame's pixels.
    const double pixel = plan.pixel_size(plan.reference);
    for (std::uint32_t x = 0; x < g.width; ++x) {
        const core::Vec2 s = plan.to_scene(plan.reference, g.pixel_center(x, y));
        out[x] = static_cast<float>(plan.frame_index(plan.scene.visible_dioptres(s, pixel)));
    }
}

std::vector<float> true_depth(const StackPlan& plan) {
    const core::ImageGeometry g = plan.geometry();
    std::vector<float> depth(std::size_t{g.width} * g.height);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, g.height), [&](const auto& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
            true_depth_row(plan, y, std::span(depth).subspan(std::size_t{y} * g.width, g.width));
        }
    });
    return depth;
}

void all_in_focus_row(const StackPlan& plan, std::uint32_t y, std::span<std::uint16_t> out) {
    const core::ImageGeometry g = plan.geometry();
    const double pixel = plan.pixel_size(plan.reference);
    const double gain = plan.frames[plan.reference].gain;
    for (std::uint32_t x = 0; x < g.width; ++x) {
        const Rgb c = plan.scene.sharp_colour(plan.to_scene(plan.reference, g.pixel_center(x, y)), pixel);
        // Uses the same rounding as the sensor's to_sample, with no noise or defects added.
        out[3 * x] = to_sample<std::uint16_t>(gain * c.r);
        out[3 * x + 1] = to_sample<std::uint16_t>(gain * c.g);
        out[3 * x + 2] = to_sample<std::uint16_t>(gain * c.b);
    }
}

core::RgbImage16 all_in_focus(const StackPlan& plan) {
    const core::ImageGeometry g = plan.geometry();
    auto image = core::RgbImage16::from_samples(g.width, g.height,
                                                std::vector<std::uint16_t>(std::size_t{g.width} * g.height * 3));
    QUOREL_ASSERT(image.has_value(), "all-in-focus buffer sizes");
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, g.height), [&](const auto& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
            all_in_focus_row(plan, y, image->samples().subspan(std::size_t{y} * g.width * 3, g.width * 3));
        }
    });
    return std::move(*image);
}

}  // namespace quorel::make_stack
