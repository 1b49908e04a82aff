#include "render/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/selection.hpp"

namespace quorel::render {

void SelectionParams::row(std::uint32_t W, std::uint32_t H, std::uint32_t y,
                          std::span<float> out) const {
    const core::FocusTable& table = focus.get();
    const std::size_t n = table.positions.size();
    const double h = std::max(W, H) / 2.0;
    const double inv_h = 1.0 / h;
    const double x0 = (0.5 - W / 2.0) / h;
    const double yn = (y + 0.5 - H / 2.0) / h;
    // The plane at pixel 0 and its change per pixel; pixel x is then one
    // multiply-add away, in this order of operations.
    const double m = (yn - centre_y) * slope_y + ((x0 - centre_x) * slope_x + base);
    const double step = slope_x * inv_h;
    const bool limited = depth != nullptr && band > 0.0;
    const core::DepthRow reader = limited ? core::DepthRow::make(*depth, yn) : core::DepthRow{};
    for (std::size_t x = 0; x < out.size(); ++x) {
        const double p = static_cast<double>(x) * step + m;
        const double i = table.index_at(p);
        const double t = limited ? static_cast<double>(reader.index_at(x * inv_h + x0)) : 0.0;
        // A depth that is not a number names no frame: the plane decides there,
        // so no NaN position ever reaches the preview or the export.
        out[x] = static_cast<float>(core::selection_index(i, limited && !std::isnan(t), t, band, n));
    }
}

}  // namespace quorel::render
