// The live preview: for every pixel at the proxies' size, the fractional frame
// position that the selection gives, composited from the two neighbouring
// frames' proxies (each read through its frame mapping and gain) blended linearly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image.hpp"
#include "render/mapping.hpp"
#include "render/selection.hpp"

namespace quorel::render {

struct PreviewImage {
    std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel, row by row; A is 255
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A float value of the composite or an overlay as a byte: ⌊clamp(v + 0.5, 0, 255)⌋
// (NaN gives 0).
inline std::uint8_t to_byte(float v) {
    const float r = v + 0.5f;
    return r >= 255.0f ? std::uint8_t{255} : (r > 0.0f ? static_cast<std::uint8_t>(r) : std::uint8_t{0});
}

// The composite at the proxies' size. There is at least one proxy, all of one
// size, with one focus-table position and one mapping per proxy.
PreviewImage render_preview(std::span<const core::RgbImage8> proxies,
                            std::span<const FrameMapping> mappings, const SelectionParams& params);

}  // namespace quorel::render
