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
    bool is_identity() const;

    friend bool operator==(const FrameMapping&, const FrameMapping&) = default;
};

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
    std::array<float, 3> sample(const core::RgbImage8& proxy, const FrameMapping& mapping,
                                std::uint32_t x, std::uint32_t y) const;
};

// Weights of the six taps X0 − 2 … X0 + 3 for a sample point X0 + t, row i for
// t = i / 1024; each row sums to 1 up to float rounding.
inline constexpr std::size_t LANCZOS_PHASES = 1024;
using LanczosTable = std::array<std::array<float, 6>, LANCZOS_PHASES + 1>;

// The table, built once per process on first use (safe from many threads at once).
const LanczosTable& lanczos3();

}  // namespace quorel::render
