// How near a load and an export come to the ground truth that make_stack
// writes beside its stacks: the depth of every card, the confidence on the
// featureless patch and the export against the sharp scene. Not part of the
// application.
#pragma once

#include <string>

#include "app/stack.hpp"

namespace quorel::pipeline {

// The figures as a JSON object, or an error text (starting "error: ") when
// the truth folder cannot be read. `export_path` may be empty: the PSNR is
// null then, as is the median of a card that no cell shows.
std::string truth_figures(const std::string& truth_folder, const app::LoadedStack& stack,
                          const std::string& export_path);

}  // namespace quorel::pipeline
