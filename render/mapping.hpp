// How the output's framing meets every frame: the per-frame similarity and
// brightness gain, the per-row walk of an output row through a frame's proxy,
// and the Lanczos-3 weights that resample full-resolution frames.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// R, G, B and an unused fourth lane as floats: one pixel in one vector, so the
// three channels go through the same float operations, one instruction for
// all three (GCC and Clang vector extension). Each lane rounds exactly as the
// scalar expression would, in the same order, so results do not change.
using Rgbx = float __attribute__((vector_size(16)));

// The byte and lane shuffles below read samples in little-endian lane order.
static_assert(std::endian::native == std::endian::little, "little-endian target");

// The pixel at p (three bytes) as floats. Four bytes are read in one load
// (the fourth lane is the next pixel's red, unused) unless p is `last`, the
// last pixel of its buffer.
inline Rgbx load_rgb8(const std::uint8_t* p, const std::uint8_t* last) {
    using U8x16 = std::uint8_t __attribute__((vector_size(16)));
    using U16x8 = std::uint16_t __attribute__((vector_size(16)));
    using I32x4 = std::int32_t __attribute__((vector_size(16)));
    std::uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16);
    if (p != last) {
        std::memcpy(&bits, p, sizeof bits);
    }
    const auto bytes = std::bit_cast<U8x16>(I32x4{static_cast<std::int32_t>(bits), 0, 0, 0});
    const U8x16 zero8{};
    const auto words = std::bit_cast<U16x8>(__builtin_shufflevector(
        bytes, zero8, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    const U16x8 zero16{};
    const auto ints = std::bit_cast<I32x4>(__builtin_shufflevector(words, zero16, 0, 8, 1, 9, 2, 10, 3, 11));
    return __builtin_convertvector(ints, Rgbx);
}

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
                                std::uint32_t x, std::uint32_t y) const {
        const Rgbx v = sample_rgbx(proxy, mapping, x, y);
        return {v[0], v[1], v[2]};
    }

    // The same in one vector (the fourth lane is unused); always inlined, since
    // it runs twice per preview pixel and GCC otherwise keeps it out of line.
    [[gnu::always_inline]] Rgbx sample_rgbx(const core::RgbImage8& proxy, const FrameMapping& mapping,
                                            std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = proxy.data().data();
        const std::uint8_t* last = p + proxy.data().size() - 3;
        const std::uint32_t W = proxy.width();
        if (mapping.is_identity()) {
            return load_rgb8(p + (std::size_t{y} * W + x) * 3, last);
        }
        // Held to the proxy; a NaN coordinate reads the first pixel, infinities the edges.
        const auto hold = [](double v, double end) { return v > 0.0 ? (v < end ? v : end) : 0.0; };
        const std::uint32_t H = proxy.height();
        const double px = hold(x * step_x + start_x, W - 1.0);
        const double py = hold(x * step_y + start_y, H - 1.0);
        const auto x0 = static_cast<std::uint32_t>(px);
        const auto y0 = static_cast<std::uint32_t>(py);
        const std::size_t dx = x0 + 1 < W ? 3 : 0;
        const std::size_t dy = y0 + 1 < H ? std::size_t{W} * 3 : 0;
        const auto fx = static_cast<float>(px - x0);
        const auto fy = static_cast<float>(py - y0);
        const std::uint8_t* q00 = p + (std::size_t{y0} * W + x0) * 3;
        const Rgbx bottom = load_rgb8(q00 + dy + dx, last) * fx + load_rgb8(q00 + dy, last) * (1.0f - fx);
        const Rgbx top = load_rgb8(q00 + dx, last) * fx + load_rgb8(q00, last) * (1.0f - fx);
        return (bottom * fy + top * (1.0f - fy)) * mapping.gain;
    }
};

// Weights of the six taps X0 − 2 … X0 + 3 for a sample point X0 + t, row i for
// t = i / 1024; each row sums to 1 up to float rounding.
inline constexpr std::size_t LANCZOS_PHASES = 1024;
using LanczosTable = std::array<std::array<float, 6>, LANCZOS_PHASES + 1>;

// The table, built once per process on first use (safe from many threads at once).
const LanczosTable& lanczos3();

}  // namespace quorel::render
