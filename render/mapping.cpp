#include "render/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorel::render {

namespace {

double sinc(double s) {
    if (s < 1e-12) {
        return 1.0;
    }
    const double ps = std::numbers::pi * s;
    return std::sin(ps) / ps;
}

double lanczos(double x) {
    const double ax = std::abs(x);
    return ax >= 3.0 ? 0.0 : sinc(ax) * sinc(ax / 3.0);
}

LanczosTable build_table() {
    LanczosTable table{};
    for (std::size_t i = 0; i <= LANCZOS_PHASES; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(LANCZOS_PHASES);
        std::array<double, 6> w{};
        double sum = 0.0;
        for (std::size_t k = 0; k < 6; ++k) {
            // Tap k sits at X0 − 2 + k, a signed distance t + 2 − k from the sample point.
            w[k] = lanczos(t + 2.0 - static_cast<double>(k));
            sum += w[k];
        }
        for (std::size_t k = 0; k < 6; ++k) {
            table[i][k] = static_cast<float>(w[k] / sum);
        }
    }
    return table;
}

}  // namespace

FrameMapping FrameMapping::make(const core::Similarity& s, float gain) {
    return {s.a, s.b, s.tx, s.ty, gain};
}

RowWalk RowWalk::make(const FrameMapping& m, std::uint32_t W, std::uint32_t H, std::uint32_t y) {
    const double h = std::max(W, H) / 2.0;
    const double u0 = (0.5 - W / 2.0) / h;
    const double v = (y + 0.5 - H / 2.0) / h;
    // Output and proxy share one size, so a step of one output pixel moves the
    // mapped point by (a, b) proxy pixels.
    return {(m.a * u0 - m.b * v + m.tx) * h + W / 2.0 - 0.5,
            (m.b * u0 + m.a * v + m.ty) * h + H / 2.0 - 0.5, m.a, m.b};
}

const LanczosTable& lanczos3() {
    // A function-local static: initialised exactly once, and other callers wait for it.
    static const LanczosTable TABLE = build_table();
    return TABLE;
}

}  // namespace quorel::render
