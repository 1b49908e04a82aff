// The sensor: the frame's exposure gain on the light, signal-dependent noise
// (read noise plus shot noise), quantisation to 8 or 16 bits, and the hot and
// dead pixels, which sit at the same sensor position in every frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.hpp"
#include "tools/make_stack/optics.hpp"
#include "tools/make_stack/plan.hpp"

namespace quorel::make_stack {

// Standard deviations at the default --noise 1, in 0–1 light: read noise, and
// the shot-noise variance per unit of light.
inline constexpr double kReadNoise = 0.0015;
inline constexpr double kShotNoise = 0.00003;

// A float in 0–1 to a sample of T: scaled, plus 0.5, clamped, truncated.
template <class T>
T to_sample(double value);

// One row of frame f's samples from the light of that row.
template <class T>
void expose_row(const StackPlan& plan, std::size_t f, const FloatImage& light, std::uint32_t y,
                core::RgbImage<T>& out);

// Frame f as the sensor records it.
template <class T>
core::RgbImage<T> expose(const StackPlan& plan, std::size_t f, const FloatImage& light);

}  // namespace quorel::make_stack
