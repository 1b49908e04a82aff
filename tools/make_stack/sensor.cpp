/*
 * Turns one frame's linear light into recorded samples. expose allocates the image and runs
 * expose_row over the rows in parallel. Each row applies the frame's gain, adds Gaussian noise
 * whose variance grows with the signal, quantises with to_sample, and then overwrites the plan's
 * defect pixels. Every noise value is keyed by seed, frame and sample index, so the result does
 * not depend on how rows are scheduled.
 */
#include "tools/make_stack/sensor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/assert.hpp"
#include "tools/make_stack/random.hpp"

namespace quorel::make_stack {
namespace {

// A standard normal deviate from one 64-bit hash: the sum of its four 16-bit
// quarters (Irwin–Hall), rescaled to unit variance. Its tails end at ±3.46,
// which sensor noise does not need.
double gaussian(std::uint64_t h) {
    // Each centred 16-bit quarter is uniform on (0, 1), with variance 1/12. Four of them sum to
    // mean 2 and variance 1/3, hence the shift by 2 and the scale by √3.
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        sum += (static_cast<double>((h >> (16 * k)) & 0xffff) + 0.5) / 65536.0;
    }
    return (sum - 2.0) * std::sqrt(3.0);
}

}  // namespace

template <class T>
T to_sample(double value) {
    // Adding 0.5 before truncation rounds to nearest: for 8 bits, 0.5 becomes 128; negative values
    // give 0 and values above 1 give the maximum.
    constexpr double top = std::numeric_limits<T>::max();
    return static_cast<T>(std::clamp(value * top + 0.5, 0.0, top));
}

template <class T>
void expose_row(const StackPlan& plan, std::size_t f, const FloatImage& light, std::uint32_t y,
                core::RgbImage<T>& out) {
    const double gain = plan.frames[f].gain;
    const double noise = plan.options.noise;
    const std::uint64_t key = hash(plan.options.seed, 6, f);
    const std::size_t begin = std::size_t{y} * light.width * 3;
    const std::span<T> samples = out.samples().subspan(begin, std::size_t{light.width} * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double v = gain * light.samples[begin + i];
        // At noise 1 and light 0.5, sigma is sqrt(0.0015² + 0.00003 × 0.5) ≈ 0.0042, about 272
        // steps of a 16-bit sample.
        const double sigma = noise * std::sqrt(kReadNoise * kReadNoise + kShotNoise * std::max(v, 0.0));
        samples[i] = to_sample<T>(v + sigma * gaussian(hash(key, begin + i)));
    }
    // Defects are sorted by row, so a row finds its own by bisection.
    const auto first = std::lower_bound(plan.defects.begin(), plan.defects.end(), y,
                                        [](const Defect& d, std::uint32_t row) { return d.y < row; });
    for (auto d = first; d != plan.defects.end() && d->y == y; ++d) {
        // Defects are written after the noise, so a hot pixel is exactly the maximum and a dead
        // one exactly 0 in all three channels.
        const T value = d->kind == DefectKind::Hot ? std::numeric_limits<T>::max() : T{0};
        std::fill_n(samples.begin() + std::size_t{d->x} * 3, 3, value);
    }
}

template <class T>
core::RgbImage<T> expose(const StackPlan& plan, std::size_t f, const FloatImage& light) {
    QUOREL_ASSERT(light.samples.size() == std::size_t{light.width} * light.height * 3, "exposure buffer sizes");
    auto image = core::RgbImage<T>::from_samples(light.width, light.height,
                                                 std::vector<T>(light.samples.size()));
    QUOREL_ASSERT(image.has_value(), "exposure buffer sizes");
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, light.height), [&](const auto& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) expose_row(plan, f, light, y, *image);
    });
    return std::move(*image);
}

template std::uint8_t to_sample<std::uint8_t>(double);
template std::uint16_t to_sample<std::uint16_t>(double);
template core::RgbImage8 expose<std::uint8_t>(const StackPlan&, std::size_t, const FloatImage&);
template core::RgbImage16 expose<std::uint16_t>(const StackPlan&, std::size_t, const FloatImage&);

}  // namespace quorel::make_stack
