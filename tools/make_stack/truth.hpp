// The ground truth, framed like the reference (most magnified) frame: per
// pixel the fractional frame index at which the visible scene point is
// sharpest, and the all-in-focus image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image.hpp"
#include "tools/make_stack/plan.hpp"

namespace quorel::make_stack {

// One value per reference-frame pixel, row by row: the frame index of the
// nearest card covering at least half the pixel, else of the surface.
std::vector<float> true_depth(const StackPlan& plan);
void true_depth_row(const StackPlan& plan, std::uint32_t y, std::span<float> out);

// The sharp scene on the reference frame's pixels, at the reference frame's
// exposure, without noise or defects.
core::RgbImage16 all_in_focus(const StackPlan& plan);
void all_in_focus_row(const StackPlan& plan, std::uint32_t y, std::span<std::uint16_t> out);

}  // namespace quorel::make_stack
