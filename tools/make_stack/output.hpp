// Writes a planned stack: the frames into <out>/stack/ and, beside that folder
// (never inside it, so a loader sees only the frames), the ground truth:
// truth.json, depth.tif and depth.f32 (the true depth) and all_in_focus.tif.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tools/make_stack/plan.hpp"

namespace quorel::make_stack {

// A small sRGB ICC profile made with Little CMS; every frame carries these bytes.
std::vector<std::uint8_t> srgb_profile();

// The truth file's text.
std::string truth_json(const StackPlan& plan);

// Writes everything; `report` receives one line per finished file. Fails when
// <out>/stack already holds something, or on the first file that cannot be written.
std::expected<void, std::string> write_stack(const StackPlan& plan,
                                             const std::function<void(const std::string&)>& report);

}  // namespace quorel::make_stack
