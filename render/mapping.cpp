#include "render/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorel::render {

namespace {

// A NaN coordinate reads the first pixel; infinities read the edges.
double hold(double v, double last) { return v > 0.0 ? std::min(v, last) : 0.0; }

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

bool FrameMapping::is_identity() const {
    return a == 1.0 && b == 0.0 && tx == 0.0 && ty == 0.0 && gain == 1.0f;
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

std::array<float, 3> RowWalk::sample(const core::RgbImage8& proxy, const FrameMapping& m,
                                     std::uint32_t x, std::uint32_t y) const {
    const auto& p = proxy.data();
    const std::uint32_t W = proxy.width();
    if (m.is_identity()) {
        const std::size_t i = (std::size_t{y} * W + x) * 3;
        return {static_cast<float>(p[i]), static_cast<float>(p[i + 1]), static_cast<float>(p[i + 2])};
    }
    const std::uint32_t H = proxy.height();
    const double px = hold(x * step_x + start_x, W - 1.0);
    const double py = hold(x * step_y + start_y, H - 1.0);
    const auto x0 = static_cast<std::uint32_t>(px);
    const auto y0 = static_cast<std::uint32_t>(py);
    const std::uint32_t x1 = std::min(x0 + 1, W - 1);
    const std::uint32_t y1 = std::min(y0 + 1, H - 1);
    const auto fx = static_cast<float>(px - x0);
    const auto fy = static_cast<float>(py - y0);
    const std::size_t i00 = (std::size_t{y0} * W + x0) * 3;
    const std::size_t i10 = (std::size_t{y0} * W + x1) * 3;
    const std::size_t i01 = (std::size_t{y1} * W + x0) * 3;
    const std::size_t i11 = (std::size_t{y1} * W + x1) * 3;
    std::array<float, 3> out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const float bottom = float(p[i11 + c]) * fx + float(p[i01 + c]) * (1.0f - fx);
        const float top = float(p[i10 + c]) * fx + float(p[i00 + c]) * (1.0f - fx);
        out[c] = (bottom * fy + top * (1.0f - fy)) * m.gain;
    }
    return out;
}

const LanczosTable& lanczos3() {
    // A function-local static: initialised exactly once, and other callers wait for it.
    static const LanczosTable TABLE = build_table();
    return TABLE;
}

}  // namespace quorel::render
