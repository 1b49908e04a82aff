// Proxies: full-resolution 16-bit frames reduced to 8 bits and to a longest
// side of at most max_side pixels by averaging whole g × g blocks (the shared
// block factor), so a proxy's grid meets every other grid in normalised
// coordinates. The preview composites proxies instead of full frames.
#pragma once

#include <cstdint>

#include "core/image.hpp"

namespace quorel::render {

// ⌊W/g⌋ × ⌊H/g⌋ pixels, each the block mean scaled to 0–255 and rounded to the
// nearest step (an exact half rounds down); the last W mod g columns and
// H mod g rows are not read.
core::RgbImage8 make_proxy(const core::RgbImage16& image, std::uint32_t max_side);

}  // namespace quorel::render
