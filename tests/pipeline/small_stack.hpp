// A small generated stack with its ground truth, as make_stack writes it.
#pragma once

#include <filesystem>
#include <string>

#include "tools/make_stack/output.hpp"
#include "tools/make_stack/plan.hpp"

namespace quorel::fixtures {

// Writes a 160 × 120 stack of four frames into `folder` (the frames in its
// `stack` folder, the truth beside it); the generator's error or empty.
inline std::string write_small_stack(const std::filesystem::path& folder) {
    make_stack::StackOptions options;
    options.width = 160;
    options.height = 120;
    options.frames = 4;
    options.output = folder;
    const auto plan = make_stack::plan_stack(options);
    if (!plan) {
        return plan.error();
    }
    const auto written = make_stack::write_stack(*plan, [](const std::string&) {});
    return written ? std::string() : written.error();
}

}  // namespace quorel::fixtures
