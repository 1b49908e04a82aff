// How the output's framing meets every frame: the per-frame similarity and
// brightness gain, the per-row walk of an output row through a frame's proxy,
// and the Lanczos-3 weights that resample full-resolution frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/image.hpp"
#include "core/transform.hpp"

namespace quorel::render {

// From the reference frame's normalised coordinates (the output's) into one
// frame's: x′ = a·x − b·y + tx, y′ = b·x + a·y + ty, and the factor that brings
// the frame's pixel values to the reference's brightness.
struct FrameMapping {
    double a = 1.0;
    double b = 0.0;
    double tx = 0.0;
    double ty = 0.0;
    float gain = 1.0f;

    static FrameMapping make(const core::Similarity& similarity, float gain);

    core::Similarity similarity() const { return {a, b, tx, ty}; }
    // Exactly (1, 0, 0, 0) with gain exactly 1: the frame is read without resampling.
    bool is_identity() const { return a == 1.0 && b == 0.0 && tx == 0.0 && ty == 0.0 && gain == 1.0f; }

    friend bool operator==(const FrameMapping&, const FrameMapping&) = default;
};

// Every byte as a float: one load instead of a conversion, on the preview's
// hottest path.
inline constexpr auto BYTE_TO_FLOAT = [] {
    std::array<float, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<float>(i);
    }
    return table;
}();

// One output row walked through one frame's proxy (which has the output's
// size): output pixel x maps to (start_x + x·step_x, start_y + x·step_y) in
// proxy pixels, pixel centres on whole numbers.
struct RowWalk {
    double start_x = 0.0;
    double start_y = 0.0;
    double step_x = 0.0;
    double step_y = 0.0;

    // The walk of output row y of a width × height output.
    static RowWalk make(const FrameMapping& mapping, std::uint32_t width, std::uint32_t height,
                        std::uint32_t y);

    // The gain-corrected proxy value (R, G, B) at output pixel x of row y;
    // points outside the proxy take its nearest edge pixel. The proxy is not empty.
    // Inline: it runs twice per preview pixel.
    std::array<float, 3> sample(const core::RgbImage8& proxy, const FrameMapping& mapping,
                                std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = proxy.data().data();
        const std::uint32_t W = proxy.width();
        if (mapping.is_identity()) {
            const std::uint8_t* q = p + (std::size_t{y} * W + x) * 3;
            return {BYTE_TO_FLOAT[q[0]], BYTE_TO_FLOAT[q[1]], BYTE_TO_FLOAT[q[2]]};
        }
        // Held to the proxy; a NaN coordinate reads the first pixel, infinities the edges.
        const auto hold = [](double v, double last) { return v > 0.0 ? (v < last ? v : last) : 0.0; };
        const std::uint32_t H = proxy.height();
        const double px = hold(x * step_x + start_x, W - 1.0);
        const double py = hold(x * step_y + start_y, H - 1.0);
        const auto x0 = static_cast<std::uint32_t>(px);
        const auto y0 = static_cast<std::uint32_t>(py);
        const std::size_t dx = x0 + 1 < W ? 3 : 0;
        const std::size_t dy = y0 + 1 < H ? std::size_t{W} * 3 : 0;
        const auto fx = static_cast<float>(px - x0);
        const auto fy = static_cast<float>(py - y0);
        const float gx = 1.0f - fx;
        const float gy = 1.0f - fy;
        const std::uint8_t* q00 = p + (std::size_t{y0} * W + x0) * 3;
        const std::uint8_t* q10 = q00 + dx;
        const std::uint8_t* q01 = q00 + dy;
        const std::uint8_t* q11 = q01 + dx;
        const auto channel = [&](std::size_t c) {
            const float bottom = BYTE_TO_FLOAT[q11[c]] * fx + BYTE_TO_FLOAT[q01[c]] * gx;
            const float top = BYTE_TO_FLOAT[q10[c]] * fx + BYTE_TO_FLOAT[q00[c]] * gx;
            return (bottom * fy + top * gy) * mapping.gain;
        };
        return {channel(0), channel(1), channel(2)};
    }
};

// Weights of the six taps X0 − 2 … X0 + 3 for a sample point X0 + t, row i for
// t = i / 1024; each row sums to 1 up to float rounding.
inline constexpr std::size_t LANCZOS_PHASES = 1024;
using LanczosTable = std::array<std::array<float, 6>, LANCZOS_PHASES + 1>;

// The table, built once per process on first use (safe from many threads at once).
const LanczosTable& lanczos3();

}  // namespace quorel::render
