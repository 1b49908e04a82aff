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

// `v` holding n elements of unspecified value: a buffer of an earlier pyramid
// is taken as it is, since every element is overwritten, and only a new one
// is allocated, on storage advised for huge pages.
void make_room(std::vector<float>& v, std::size_t n) {
    if (v.capacity() < n) {
        v = {};
        core::reserve_large(v, n);
    }
    v.resize(n);
}

// Row y of the gradients: central differences × 0.5 inside the one-pixel
// border, 0 on the border.
void gradient_row(const std::vector<float>& luma, std::uint32_t w, std::uint32_t h, std::uint32_t y,
                  float* gx, float* gy) {
    if (y == 0 || y + 1 >= h || w < 3) {
        std::fill_n(gx, w, 0.0f);
        std::fill_n(gy, w, 0.0f);
        return;
    }
    const float* l = luma.data() + std::size_t{y} * w;
    const float* above = l - w;
    const float* below = l + w;
    gx[0] = 0.0f;
    gy[0] = 0.0f;
    for (std::uint32_t x = 1; x + 1 < w; ++x) {
        gx[x] = (l[x + 1] - l[x - 1]) * 0.5f;
        gy[x] = (below[x] - above[x]) * 0.5f;
    }
    gx[w - 1] = 0.0f;
    gy[w - 1] = 0.0f;
}

void add_gradients(Level& level) {
    const std::uint32_t w = level.width;
    const std::uint32_t h = level.height;
    make_room(level.grad_x, level.luma.size());
    make_room(level.grad_y, level.luma.size());
    tbb::parallel_for(std::uint32_t{0}, h, [&](std::uint32_t y) {
        gradient_row(level.luma, w, h, y, level.grad_x.data() + std::size_t{y} * w,
                     level.grad_y.data() + std::size_t{y} * w);
    });
}

// `next` (its buffers reused) becomes the 2 × 2 mean of `level`.
void halve(const Level& level, Level& next) {
    next.width = level.width / 2;
    next.height = level.height / 2;
    make_room(next.luma, std::size_t{next.width} * next.height);
    const auto& l = level.luma;
    const std::size_t w = level.width;
    tbb::parallel_for(std::uint32_t{0}, next.height, [&](std::uint32_t y) {
        for (std::size_t x = 0; x < next.width; ++x) {
            const std::size_t i = 2 * std::size_t{y} * w + 2 * x;
            next.luma[y * next.width + x] = (l[i] + l[i + 1] + l[i + w] + l[i + w + 1]) * 0.25f;
        }
    });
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
    core::reserve_large(luma.data, std::size_t{luma.width} * luma.height);
    luma.data.resize(std::size_t{luma.width} * luma.height);
    const std::size_t w = luma.width;
    tbb::parallel_for(std::uint32_t{0}, luma.height, [&](std::uint32_t v) {
        luminance_row(image, g, v, std::span<std::uint16_t>(luma.data).subspan(v * w, w));
    });
    return luma;
}

std::vector<float> binomial_blur(const LumaImage& image) {
    return binomial_blur(image, {});
}

std::vector<float> binomial_blur(const LumaImage& image, std::vector<float> storage) {
    const std::size_t w = image.width;
    const std::span<const std::uint16_t> samples(image.data);
    // Left uninitialised: every element is written by its row's task, so the
    // calling thread does not first zero (and fault in) the whole buffer.
    const auto buffer = core::large_buffer<float>(samples.size());
    const std::span<float> across(buffer.get(), samples.size());
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, image.height),
                      [&](const tbb::blocked_range<std::uint32_t>& rows) {
                          std::vector<float> row;
                          for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                              blur_row_horizontal(samples.subspan(y * w, w), row,
                                                  across.subspan(y * w, w));
                          }
                      });
    std::vector<float> blurred = std::move(storage);
    make_room(blurred, samples.size());
    tbb::parallel_for(std::uint32_t{0}, image.height, [&](std::uint32_t y) {
        blur_row_vertical(across, image.width, image.height, y,
                          std::span<float>(blurred).subspan(y * w, w));
    });
    return blurred;
}

std::vector<Level> pyramid(const LumaImage& image, bool with_gradients) {
    return pyramid(image, with_gradients, {});
}

std::vector<Level> pyramid(const LumaImage& image, bool with_gradients, std::vector<Level> storage) {
    // Level k takes over the buffers of the earlier pyramid's level k.
    const auto reused = [&](std::size_t k) {
        return k < storage.size() ? std::move(storage[k]) : Level{};
    };
    std::vector<Level> levels;
    Level level = reused(0);
    level.width = image.width;
    level.height = image.height;
    level.luma = binomial_blur(image, std::move(level.luma));
    for (std::size_t k = 0;; ++k) {
        if (with_gradients) {
            add_gradients(level);
        } else {
            level.grad_x = {};
            level.grad_y = {};
        }
        const bool last = k > 5 || std::min(level.width / 2, level.height / 2) <= 47;
        Level next = last ? Level{} : reused(k + 1);
        if (!last) {
            halve(level, next);
        }
        levels.push_back(std::move(level));
        if (last) {
            return levels;
        }
        level = std::move(next);
    }
}

}  // namespace quorel::align
