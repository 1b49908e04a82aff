#include "align/luma.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/memory.hpp"

namespace quorel::align {

namespace {

constexpr float kTap0 = 0.0625f;
constexpr float kTap1 = 0.25f;
constexpr float kTap2 = 0.375f;

// A coordinate in pixels to an index: negative or NaN reads 0, the value is
// truncated with saturation at the 32-bit limit and clamped to the last index.
std::uint32_t nearest_index(double position, std::uint32_t size) {
    if (!(position > 0.0)) {
        return 0;
    }
    const std::uint32_t whole =
        position >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(position);
    return std::min(whole, size - 1);
}

// Output row v of the luma reduction: sums of R + 2G + B over whole g × g
// blocks, in 64 bits, then divided as integers so the range stays 0–65535.
void luminance_row(const core::RgbImage16& image, std::uint32_t g, std::uint32_t v,
                   std::span<std::uint16_t> out) {
    std::vector<std::uint64_t> sums(out.size(), 0);
    for (std::uint32_t dy = 0; dy < g; ++dy) {
        const auto row = image.row(v * g + dy);
        for (std::size_t u = 0; u < out.size(); ++u) {
            std::uint64_t sum = 0;
            const std::size_t first = u * g * 3;
            for (std::uint32_t dx = 0; dx < g; ++dx) {
                const std::size_t i = first + std::size_t{dx} * 3;
                sum += std::uint64_t{row[i]} + 2 * std::uint64_t{row[i + 1]} + row[i + 2];
            }
            sums[u] += sum;
        }
    }
    const std::uint64_t divisor = 4 * std::uint64_t{g} * g;
    for (std::size_t u = 0; u < out.size(); ++u) {
        out[u] = static_cast<std::uint16_t>(sums[u] / divisor);
    }
}

float five_taps(float p0, float p1, float p2, float p3, float p4) {
    return kTap0 * p0 + kTap1 * p1 + kTap2 * p2 + kTap1 * p3 + kTap0 * p4;
}

// Converts one row of samples to 0–1 into `row` and blurs it across into
// `out`; the conversion happens here so no converted copy of the whole image
// is ever stored.
void blur_row_horizontal(std::span<const std::uint16_t> samples, std::vector<float>& row,
                         std::span<float> out) {
    row.resize(samples.size());
    for (std::size_t x = 0; x < samples.size(); ++x) {
        row[x] = static_cast<float>(samples[x]) / 65535.0f;
    }
    const std::int64_t last = static_cast<std::int64_t>(row.size()) - 1;
    auto at = [&](std::int64_t x) {
        return row[static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, last))];
    };
    auto clamped = [&](std::int64_t x) {
        out[static_cast<std::size_t>(x)] =
            five_taps(at(x - 2), at(x - 1), at(x), at(x + 1), at(x + 2));
    };
    // Only the two columns at either edge need clamped taps; the interior
    // loop runs without them so it vectorises.
    const std::int64_t inner_end = std::max<std::int64_t>(last - 1, 2);
    for (std::int64_t x = 0; x < std::min<std::int64_t>(2, last + 1); ++x) {
        clamped(x);
    }
    const float* r = row.data();
    for (std::int64_t x = 2; x < inner_end; ++x) {
        out[static_cast<std::size_t>(x)] = five_taps(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2]);
    }
    for (std::int64_t x = inner_end; x <= last; ++x) {
        clamped(x);
    }
}

void blur_row_vertical(std::span<const float> in, std::uint32_t width, std::uint32_t height,
                       std::uint32_t y, std::span<float> out) {
    const std::int64_t last = std::int64_t{height} - 1;
    auto row = [&](std::int64_t r) {
        return in.subspan(static_cast<std::size_t>(std::clamp<std::int64_t>(r, 0, last)) * width,
                          width);
    };
    const auto r0 = row(std::int64_t{y} - 2);
    const auto r1 = row(std::int64_t{y} - 1);
    const auto r2 = row(y);
    const auto r3 = row(std::int64_t{y} + 1);
    const auto r4 = row(std::int64_t{y} + 2);
    for (std::uint32_t x = 0; x < width; ++x) {
        out[x] = five_taps(r0[x], r1[x], r2[x], r3[x], r4[x]);
    }
}

// Central differences × 0.5 inside the one-pixel border; the border stays 0.
void add_gradients(Level& level) {
    const std::uint32_t w = level.width;
    const std::uint32_t h = level.height;
    level.grad_x = core::large_vector<float>(level.luma.size());
    level.grad_y = core::large_vector<float>(level.luma.size());
    if (w < 3 || h < 3) {
        return;
    }
    const auto& l = level.luma;
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            level.grad_x[i] = (l[i + 1] - l[i - 1]) * 0.5f;
            level.grad_y[i] = (l[i + w] - l[i - w]) * 0.5f;
        }
    }
}

Level halve(const Level& level) {
    Level next;
    next.width = level.width / 2;
    next.height = level.height / 2;
    next.luma = core::large_vector<float>(std::size_t{next.width} * next.height);
    const auto& l = level.luma;
    const std::size_t w = level.width;
    for (std::size_t y = 0; y < next.height; ++y) {
        for (std::size_t x = 0; x < next.width; ++x) {
            const std::size_t i = 2 * y * w + 2 * x;
            next.luma[y * next.width + x] = (l[i] + l[i + 1] + l[i + w] + l[i + w + 1]) * 0.25f;
        }
    }
    return next;
}

}  // namespace

std::uint32_t block_factor(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
    const std::uint32_t m = std::max(max_side, 1u);
    const std::uint32_t longer = std::max(width, height);
    const std::uint32_t shorter = std::max(std::min(width, height), 1u);
    if (longer == 0) {
        return 1;
    }
    const std::uint32_t ceiling = longer / m + (longer % m != 0 ? 1u : 0u);
    return std::min(ceiling, shorter);
}

float LumaImage::at_normalized(double x, double y) const {
    if (data.empty()) {
        return 0.0f;
    }
    const double h = std::max(width, height) * 0.5;
    const std::uint32_t px = nearest_index(width * 0.5 + x * h, width);
    const std::uint32_t py = nearest_index(height * 0.5 + y * h, height);
    return static_cast<float>(data[std::size_t{py} * width + px]) / 65535.0f;
}

LumaImage luminance(const core::RgbImage16& image, std::uint32_t max_side) {
    const std::uint32_t g = block_factor(image.width(), image.height(), max_side);
    LumaImage luma;
    luma.width = image.width() / g;
    luma.height = image.height() / g;
    if (luma.width == 0 || luma.height == 0) {
        return luma;
    }
    luma.data.assign(std::size_t{luma.width} * luma.height, 0);
    const std::size_t w = luma.width;
    tbb::parallel_for(std::uint32_t{0}, luma.height, [&](std::uint32_t v) {
        luminance_row(image, g, v, std::span<std::uint16_t>(luma.data).subspan(v * w, w));
    });
    return luma;
}

std::vector<float> binomial_blur(const LumaImage& image) {
    const std::size_t w = image.width;
    const std::span<const std::uint16_t> samples(image.data);
    // Left uninitialised: every element is written by its row's task, so the
    // calling thread does not first zero (and fault in) the whole buffer.
    const auto buffer = std::make_unique_for_overwrite<float[]>(samples.size());
    core::advise_huge_pages(buffer.get(), samples.size() * sizeof(float));
    const std::span<float> across(buffer.get(), samples.size());
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, image.height),
                      [&](const tbb::blocked_range<std::uint32_t>& rows) {
                          std::vector<float> row;
                          for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                              blur_row_horizontal(samples.subspan(y * w, w), row,
                                                  across.subspan(y * w, w));
                          }
                      });
    std::vector<float> blurred = core::large_vector<float>(samples.size());
    tbb::parallel_for(std::uint32_t{0}, image.height, [&](std::uint32_t y) {
        blur_row_vertical(across, image.width, image.height, y,
                          std::span<float>(blurred).subspan(y * w, w));
    });
    return blurred;
}

std::vector<Level> pyramid(const LumaImage& image, bool with_gradients) {
    std::vector<Level> levels;
    Level level;
    level.width = image.width;
    level.height = image.height;
    level.luma = binomial_blur(image);
    for (int k = 0;; ++k) {
        if (with_gradients) {
            add_gradients(level);
        }
        const bool last = k > 5 || std::min(level.width / 2, level.height / 2) <= 47;
        Level next = last ? Level{} : halve(level);
        levels.push_back(std::move(level));
        if (last) {
            return levels;
        }
        level = std::move(next);
    }
}

}  // namespace quorel::align
