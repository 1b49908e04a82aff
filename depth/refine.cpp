#include "depth/refine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/assert.hpp"
#include "core/memory.hpp"
#include "core/target.hpp"

namespace quorel::depth {

namespace {

using Range = tbb::blocked_range<std::size_t>;

using Int32x4 = std::int32_t __attribute__((vector_size(16)));
using Int32x8 = std::int32_t __attribute__((vector_size(32)));

// The k-th smallest key: the one with at most k keys below it and more than k
// not above it. A vector of candidate keys is ranked against every key at
// once, so no lanes are ever added across; past the end, the group's first
// key stands in again.
template <class Lanes>
[[gnu::always_inline]] inline std::optional<std::int32_t> by_rank(
    std::span<const std::int32_t> keys, std::size_t k) {
    constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::int32_t);
    const std::size_t n = keys.size();
    const auto rank = static_cast<std::int32_t>(k);
    const auto count = static_cast<std::int32_t>(n);
    for (std::size_t c = 0; c < n; c += kLanes) {
        Lanes candidates;
        for (std::size_t l = 0; l < kLanes; ++l) {
            candidates[l] = keys[c + l < n ? c + l : c];
        }
        Lanes below{};
        Lanes above{};
        for (const std::int32_t key : keys) {
            below -= key < candidates;
            above -= key > candidates;
        }
        const Lanes found = (below <= rank) & (rank < count - above);
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (found[l] != 0) {
                return candidates[l];
            }
        }
    }
    return std::nullopt;
}

// Clipped window bounds [first, last] of radius r around c on an axis of n cells.
std::size_t window_first(std::size_t c, std::size_t r) { return c > r ? c - r : 0; }
std::size_t window_last(std::size_t c, std::size_t r, std::size_t n) {
    return std::min(c + r, n - 1);
}

// The weight e of a cell's own depth against its neighbourhood's estimate: 0
// at confidence 0.5 and below, 1 at confidence 1. A confidence that is not a
// number counts as none.
float certainty(float confidence) {
    if (std::isnan(confidence)) {
        return 0.0f;
    }
    return std::clamp(2.0f * (confidence - 0.5f), 0.0f, 1.0f);
}

bool is_confident(float confidence) { return confidence >= 0.5f; }

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// A 5 × 5 window, clipped to the grid: its values and their TotalOrder keys.
struct Window {
    std::array<float, 25> values;
    std::array<std::int32_t, 25> keys;
};

// Whether the element m at index k/2 of the window's k values in ascending
// order satisfies |own − m| ≤ 2, decided without selecting it. For a finite
// own value, w ↦ |own − w| ≤ 2 in 32-bit floats holds on one run of the
// ordered values around own (float subtraction is monotone), so m lies in
// that run unless more than k/2 values lie below it or more than k − 1 − k/2
// above it. Most cells of a depth map are no spike, and counting is far
// cheaper than selecting.
bool median_within_two(const Window& w, std::size_t k, float own) {
    const std::int32_t own_key = TotalOrder::key(own);
    std::size_t below = 0;
    std::size_t above = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const bool far = !(std::abs(own - w.values[j]) <= 2.0f);
        const std::int32_t key = TotalOrder::key(w.values[j]);
        below += far && key < own_key ? 1 : 0;
        above += far && key > own_key ? 1 : 0;
    }
    return below <= k / 2 && above <= k - 1 - k / 2;
}

void despike_row(std::span<const float> v, std::size_t W, std::size_t H, std::size_t y,
                 Window& window, std::span<float> out) {
    const std::size_t y0 = window_first(y, 2);
    const std::size_t y1 = window_last(y, 2, H);
    for (std::size_t x = 0; x < W; ++x) {
        const std::size_t i = y * W + x;
        const float own = v[i];
        // |NaN − m| > 2 never holds: a NaN stays.
        if (std::isnan(own)) {
            out[i] = own;
            continue;
        }
        const std::size_t x0 = window_first(x, 2);
        const std::size_t x1 = window_last(x, 2, W);
        std::size_t k = 0;
        for (std::size_t wy = y0; wy <= y1; ++wy) {
            for (std::size_t wx = x0; wx <= x1; ++wx) {
                window.values[k++] = v[wy * W + wx];
            }
        }
        if (std::isfinite(own) && median_within_two(window, k, own)) {
            out[i] = own;
            continue;
        }
        for (std::size_t j = 0; j < k; ++j) {
            window.keys[j] = TotalOrder::key(window.values[j]);
        }
        const float m = TotalOrder::value(kth_smallest(std::span(window.keys).first(k), k / 2));
        out[i] = std::abs(own - m) > 2.0f ? m : own;
    }
}

std::uint8_t surface_cell(std::span<const float> confidence, std::span<const float> nb,
                          std::size_t W, std::size_t H, std::size_t i) {
    if (confidence[i] < 0.5f) {
        return 0;
    }
    const std::size_t x = i % W;
    const std::size_t y = i / W;
    std::uint32_t confident = 0;
    std::uint32_t close = 0;
    for (std::size_t wy = window_first(y, 2); wy <= window_last(y, 2, H); ++wy) {
        for (std::size_t wx = window_first(x, 2); wx <= window_last(x, 2, W); ++wx) {
            const std::size_t c = wy * W + wx;
            if (is_confident(confidence[c])) {
                ++confident;
                if (std::abs(nb[c] - nb[i]) <= 1.0f) {
                    ++close;
                }
            }
        }
    }
    return static_cast<float>(close) >= static_cast<float>(confident) * 0.33333334f ? 1 : 0;
}

void favour_near_row(std::span<const float> own, std::span<const float> nb,
                     std::span<const float> confidence, std::span<const std::uint8_t> mask,
                     std::size_t W, std::size_t H, float dir, std::size_t y, std::span<float> out) {
    for (std::size_t x = 0; x < W; ++x) {
        const std::size_t i = y * W + x;
        out[i] = own[i];
        if (confidence[i] < 0.5f) {
            continue;
        }
        float g = own[i];
        for (std::size_t wy = window_first(y, 1); wy <= window_last(y, 1, H); ++wy) {
            for (std::size_t wx = window_first(x, 1); wx <= window_last(x, 1, W); ++wx) {
                const std::size_t c = wy * W + wx;
                if (mask[c] != 0 && (nb[c] - g) * dir > 0.0f) {
                    g = nb[c];
                }
            }
        }
        if (std::abs(g - own[i]) > 2.0f) {
            out[i] = g;
        }
    }
}

// The six weighted window sums of fill_featureless, all over the same cells.
struct FitTables {
    SummedArea w, wd, wg, wdd, wgg, wdg;
};

float fill_cell(std::span<const float> d, std::span<const float> conf, std::span<const float> g,
                const FitTables& t, std::size_t W, std::size_t i) {
    const bool measured = std::isfinite(d[i]);
    const float e = measured ? certainty(conf[i]) : 0.0f;
    if (e >= 1.0f) {
        return d[i];
    }
    const std::size_t x = i % W;
    const std::size_t y = i / W;
    std::size_t radius = 0;
    double s = 0.0;
    for (const std::size_t r : {3u, 12u, 48u, 192u}) {
        s = t.w.sum(x, y, r);
        if (s >= 2.0) {
            radius = r;
            break;
        }
    }
    if (radius == 0) {
        return d[i];
    }
    const double md = t.wd.sum(x, y, radius) / s;
    const double var_d = std::max(t.wdd.sum(x, y, radius) / s - md * md, 0.0);
    const double sd = std::sqrt(var_d);
    const double lo = md - 2.0 * sd;
    const double hi = md + 2.0 * sd;
    const double mg = t.wg.sum(x, y, radius) / s;
    const double var_g = std::max(t.wgg.sum(x, y, radius) / s - mg * mg, 0.0);
    const double cov = t.wdg.sum(x, y, radius) / s - md * mg;
    // A cell without a usable brightness is predicted by the window's mean depth.
    const double lift = std::isfinite(g[i]) ? (g[i] - mg) * cov / (var_g + 0.01) : 0.0;
    const auto pred = static_cast<float>(std::clamp(md + lift, lo, hi));
    if (!measured) {
        return pred;
    }
    return (1.0f - e) * pred + e * d[i];
}

}  // namespace

QUOREL_CLONED_FOR_NEWER_X86
std::int32_t kth_smallest(std::span<std::int32_t> keys, std::size_t k) {
    QUOREL_ASSERT(k < keys.size(), "k within the keys");
    // A focus curve or a 5 × 5 window holds a few dozen keys at most; for so
    // few, ranking candidates by counting is several times as fast as
    // partitioning, whose branches the data keep mispredicting.
    constexpr std::size_t kMostCounted = 64;
    if (keys.size() <= kMostCounted) {
        const auto found = core::has_wide_vectors() ? by_rank<Int32x8>(keys, k)
                                                    : by_rank<Int32x4>(keys, k);
        if (found) {
            return *found;
        }
    }
    const auto at = keys.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(keys.begin(), at, keys.end());
    return *at;
}

SummedArea SummedArea::from_rows(std::size_t width, std::size_t height,
                                 const std::function<void(std::size_t, double*)>& running_sums) {
    SummedArea table;
    table.width = width;
    table.height = height;
    const std::size_t stride = width + 1;
    std::vector<double>& sums = table.sums;
    core::reserve_large(sums, stride * (height + 1));
    sums.resize(stride * (height + 1));
    // First each row's running sums, rows side by side; then, columns side by
    // side and row after row, each entry gains the finished entry above it:
    // every entry is the sum of the same two operands as in one pass row by row.
    tbb::parallel_for(Range(0, height), [&](const Range& rows) {
        for (std::size_t y = rows.begin(); y != rows.end(); ++y) {
            running_sums(y, sums.data() + (y + 1) * stride);
        }
    });
    constexpr std::size_t kColumns = 512;  // 4 KiB of each row per task
    tbb::parallel_for(Range(1, stride, kColumns), [&](const Range& columns) {
        for (std::size_t y = 2; y <= height; ++y) {
            const double* above = sums.data() + (y - 1) * stride;
            double* row = sums.data() + y * stride;
            for (std::size_t x = columns.begin(); x != columns.end(); ++x) {
                row[x] = above[x] + row[x];
            }
        }
    });
    return table;
}

double SummedArea::sum(std::size_t x, std::size_t y, std::size_t r) const {
    const std::size_t x0 = x > r ? x - r : 0;
    const std::size_t y0 = y > r ? y - r : 0;
    const std::size_t x1 = std::min(saturating_add(saturating_add(x, r), 1), width);
    const std::size_t y1 = std::min(saturating_add(saturating_add(y, r), 1), height);
    const std::size_t stride = width + 1;
    const auto at = [&](std::size_t i, std::size_t j) { return sums[j * stride + i]; };
    return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
}

std::vector<float> despike(std::span<const float> values, std::size_t W, std::size_t H) {
    std::vector<float> out = core::large_vector<float>(W * H);
    tbb::parallel_for(Range(0, H), [&](const Range& rows) {
        Window window;
        for (std::size_t y = rows.begin(); y != rows.end(); ++y) {
            despike_row(values, W, H, y, window, out);
        }
    });
    return out;
}

std::vector<std::uint8_t> surface_cells(std::span<const float> confidence,
                                        std::span<const float> neighbours, std::size_t W,
                                        std::size_t H) {
    std::vector<std::uint8_t> mask = core::large_vector<std::uint8_t>(W * H);
    tbb::parallel_for(Range(0, W * H), [&](const Range& cells) {
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            mask[i] = surface_cell(confidence, neighbours, W, H, i);
        }
    });
    return mask;
}

std::vector<float> favour_near(std::span<const float> own, std::span<const float> neighbours,
                               std::span<const float> confidence, std::size_t W, std::size_t H,
                               bool near_first) {
    const float dir = near_first ? -1.0f : 1.0f;
    const std::vector<std::uint8_t> mask = surface_cells(confidence, neighbours, W, H);
    std::vector<float> out = core::large_vector<float>(W * H);
    tbb::parallel_for(Range(0, H), [&](const Range& rows) {
        for (std::size_t y = rows.begin(); y != rows.end(); ++y) {
            favour_near_row(own, neighbours, confidence, mask, W, H, dir, y, out);
        }
    });
    return out;
}

std::vector<float> fill_featureless(std::span<const float> depth, std::span<const float> confidence,
                                    std::span<const float> guides, std::size_t W, std::size_t H) {
    // Weights never exceed 1 for confidences in 0 … 1, so a fit needs at least
    // two confident cells in its window. A cell whose depth or guide is not
    // finite would spread through every window sum after it, so it carries none.
    const auto weight = [&](std::size_t i) -> double {
        const float c = confidence[i];
        const bool usable = std::isfinite(c) && is_confident(c) && std::isfinite(depth[i]) &&
                            std::isfinite(guides[i]);
        return usable ? c : 0.0;
    };
    // Each table is built by one running sum; the six are independent.
    FitTables t;
    tbb::parallel_invoke(
        [&] { t.w = SummedArea::build(W, H, weight); },
        [&] {
            t.wd = SummedArea::build(W, H, [&](std::size_t i) {
                const double w = weight(i);
                return w == 0.0 ? 0.0 : w * depth[i];
            });
        },
        [&] {
            t.wg = SummedArea::build(W, H, [&](std::size_t i) {
                const double w = weight(i);
                return w == 0.0 ? 0.0 : w * guides[i];
            });
        },
        [&] {
            t.wdd = SummedArea::build(W, H, [&](std::size_t i) {
                const double w = weight(i);
                return w == 0.0 ? 0.0 : w * depth[i] * depth[i];
            });
        },
        [&] {
            t.wgg = SummedArea::build(W, H, [&](std::size_t i) {
                const double w = weight(i);
                return w == 0.0 ? 0.0 : w * guides[i] * guides[i];
            });
        },
        [&] {
            t.wdg = SummedArea::build(W, H, [&](std::size_t i) {
                const double w = weight(i);
                return w == 0.0 ? 0.0 : w * depth[i] * guides[i];
            });
        });
    std::vector<float> out = core::large_vector<float>(W * H);
    tbb::parallel_for(Range(0, W * H), [&](const Range& cells) {
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            out[i] = fill_cell(depth, confidence, guides, t, W, i);
        }
    });
    return out;
}

std::vector<float> smooth_guesses(std::span<const float> depth, std::span<const float> confidence,
                                  std::size_t W, std::size_t H) {
    const auto finite = [&](std::size_t i) { return std::isfinite(depth[i]); };
    SummedArea sums;
    SummedArea counts;
    tbb::parallel_invoke(
        [&] {
            sums = SummedArea::build(W, H, [&](std::size_t i) {
                return finite(i) ? static_cast<double>(depth[i]) : 0.0;
            });
        },
        [&] {
            counts = SummedArea::build(W, H, [&](std::size_t i) { return finite(i) ? 1.0 : 0.0; });
        });
    std::vector<float> out = core::large_vector<float>(W * H);
    tbb::parallel_for(Range(0, W * H), [&](const Range& cells) {
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            const bool measured = finite(i);
            const float e = measured ? certainty(confidence[i]) : 0.0f;
            if (e >= 1.0f) {
                out[i] = depth[i];
                continue;
            }
            const std::size_t x = i % W;
            const std::size_t y = i / W;
            const auto mean = static_cast<float>(sums.sum(x, y, 6) / counts.sum(x, y, 6));
            out[i] = measured ? (1.0f - e) * mean + e * depth[i] : mean;
        }
    });
    return out;
}

core::DepthMap refine(const RefineInputs& in, bool favour) {
    QUOREL_ASSERT(in.frames >= 1, "no frames");
    const std::size_t W = in.width;
    const std::size_t H = in.height;
    const std::vector<float> start =
        favour ? favour_near(in.raw, in.raw, in.confidence, W, H, in.near_first)
               : std::vector<float>(in.raw.begin(), in.raw.end());

    // Each cell's brightness is read in the whole frame nearest its depth.
    const double h = static_cast<double>(std::max(W, H)) / 2.0;
    const auto last = static_cast<float>(in.frames - 1);
    std::vector<float> guides = core::large_vector<float>(W * H);
    tbb::parallel_for(Range(0, W * H), [&](const Range& cells) {
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            const std::size_t x = i % W;
            const std::size_t y = i / W;
            const double xn = (static_cast<double>(x) + 0.5 - static_cast<double>(W) / 2.0) / h;
            const double yn = (static_cast<double>(y) + 0.5 - static_cast<double>(H) / 2.0) / h;
            const float rounded = std::round(start[i]);
            const float m = std::isnan(rounded) ? 0.0f : std::clamp(rounded, 0.0f, last);
            guides[i] = in.guide(static_cast<std::size_t>(m), xn, yn);
        }
    });

    const std::vector<float> filled = fill_featureless(start, in.confidence, guides, W, H);
    const std::vector<float> smoothed = smooth_guesses(filled, in.confidence, W, H);
    std::vector<float> cleaned = despike(smoothed, W, H);
    // The preference looks at the measured positions, not at what the fill made of them.
    std::vector<float> final_depths =
        favour ? favour_near(cleaned, in.raw, in.confidence, W, H, in.near_first)
               : std::move(cleaned);
    return core::DepthMap::make(in.width, in.height, std::move(final_depths),
                                std::vector<float>(in.confidence.begin(), in.confidence.end()));
}

}  // namespace quorel::depth
