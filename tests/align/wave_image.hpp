// Test images for alignment: a smooth texture of crossing waves seen through a
// known similarity, so a test knows the transform an alignment must recover.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "align/luma.hpp"
#include "core/geometry.hpp"
#include "core/transform.hpp"

namespace quorel::align {

// Crossing waves (wavelengths of about 12 to 60 pixels on a 400-pixel image),
// brightness 0.2–0.8, defined in normalised units.
inline double wave_texture(double x, double y) {
    return 0.5 + 0.09 * std::sin(23.0 * x + 3.0 * y + 0.3) + 0.08 * std::sin(-9.0 * x + 31.0 * y) +
           0.07 * std::sin(41.0 * x - 37.0 * y + 1.1) + 0.06 * std::sin(13.0 * x + 17.0 * y + 2.0);
}

// The w × h image whose pixel centre p shows brightness k · wave_texture(s(p)) + m,
// with s taking the image's normalised coordinates to the texture's.
inline LumaImage wave_image(std::uint32_t w, std::uint32_t h, const core::Similarity& s,
                            double k = 1.0, double m = 0.0) {
    const core::ImageGeometry geometry{w, h};
    LumaImage luma{std::vector<std::uint16_t>(std::size_t{w} * h), w, h};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto p = geometry.pixel_center(x, y);
            const auto q = s.apply(p.x, p.y);
            const double v = k * wave_texture(q.x, q.y) + m;
            luma.data[std::size_t{y} * w + x] =
                static_cast<std::uint16_t>(std::lround(v * 65535.0));
        }
    }
    return luma;
}

}  // namespace quorel::align
