#include "depth/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "core/assert.hpp"
#include "core/memory.hpp"
#include "core/target.hpp"

namespace quorel::depth {

namespace {

// The frame's sampling position in its own cell coordinates (cell centres on
// whole numbers).
core::Vec2 cell_position(const EnergyMap& map, const core::Similarity& s, double x, double y) {
    const core::Vec2 p = s.apply(x, y);
    const double h = std::max(map.width, map.height) / 2.0;
    return {map.width / 2.0 + p.x * h - 0.5, map.height / 2.0 + p.y * h - 0.5};
}

std::uint32_t clamped_cell(double v, std::uint32_t n) {
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::floor(std::clamp(v, 0.0, n - 1.0)));
}

// Per frame, whether each row of cells holds any defect cell: most rows hold
// none, so the search of the sorted list is left for the few that do.
std::vector<std::vector<std::uint8_t>> defect_rows(std::span<const EnergyMap> energies) {
    std::vector<std::vector<std::uint8_t>> rows(energies.size());
    for (std::size_t i = 0; i < energies.size(); ++i) {
        const EnergyMap& map = energies[i];
        if (map.defect_cells.empty() || map.width == 0) {
            continue;
        }
        rows[i].assign(map.height, 0);
        for (const std::uint32_t c : map.defect_cells) {
            rows[i][c / map.width] = 1;
        }
    }
    return rows;
}

// `rows`, when not empty, is the frame's defect_rows entry.
bool touches_defect(const EnergyMap& map, std::span<const std::uint8_t> rows, core::Vec2 p) {
    if (map.defect_cells.empty() || map.width == 0 || map.height == 0) {
        return false;
    }
    const std::uint32_t y0 = clamped_cell(p.y, map.height);
    const std::uint32_t y1 = std::min(y0 + 1, map.height - 1);
    const std::uint32_t x0 = clamped_cell(p.x, map.width);
    const std::uint32_t x1 = std::min(x0 + 1, map.width - 1);
    // Cells x0 and x1 of a row are neighbours (or one cell): a single search
    // of the ascending list finds whether either is listed.
    const auto listed_in_row = [&](std::uint32_t cy) {
        if (!rows.empty() && rows[cy] == 0) {
            return false;
        }
        const auto it = std::lower_bound(map.defect_cells.begin(), map.defect_cells.end(),
                                         cy * map.width + x0);
        return it != map.defect_cells.end() && *it <= cy * map.width + x1;
    };
    return listed_in_row(y0) || listed_in_row(y1);
}

// Whether a run of cells whose sampling rows go monotonically from the
// cell position y_first to y_last (as along a grid row, where they are a
// rounded linear function of the column) can touch a row of the frame's
// defect_rows entry `rows`. Most runs cannot, and then none of their cells
// needs looking at.
bool may_touch_defect(const EnergyMap& map, std::span<const std::uint8_t> rows, double y_first,
                      double y_last) {
    if (std::isnan(y_first) || std::isnan(y_last)) {
        return true;
    }
    const std::uint32_t top = clamped_cell(std::min(y_first, y_last), map.height);
    const std::uint32_t bottom =
        std::min(clamped_cell(std::max(y_first, y_last), map.height) + 1, map.height - 1);
    return std::any_of(rows.begin() + top, rows.begin() + bottom + 1,
                       [](std::uint8_t r) { return r != 0; });
}

// Fills every gap (NaN) from the entries that were not gaps: linearly between
// the nearest ones on either side, with the nearest one's value beyond the ends.
void fill_gaps(std::span<float> c) {
    const std::size_t n = c.size();
    std::size_t m = 0;
    bool have_below = false;
    std::size_t below = 0;
    while (m < n) {
        if (!std::isnan(c[m])) {
            have_below = true;
            below = m;
            ++m;
            continue;
        }
        std::size_t above = m;
        while (above < n && std::isnan(c[above])) {
            ++above;
        }
        for (; m < above; ++m) {
            if (!have_below) {
                c[m] = c[above];
            } else if (above == n) {
                c[m] = c[below];
            } else {
                c[m] = c[below] + (c[above] - c[below]) * static_cast<float>(m - below) /
                                      static_cast<float>(above - below);
            }
        }
    }
}

using DoubleQuad = double __attribute__((vector_size(32)));
using FloatQuad = float __attribute__((vector_size(16)));
using Int32Quad = std::int32_t __attribute__((vector_size(16)));

// EnergyMap::sample at four positions of a map with cells, each lane through
// the very operations it takes there.
[[gnu::always_inline]] inline FloatQuad sample_quad(const EnergyMap& map, const DoubleQuad& x,
                                                    const DoubleQuad& y) {
    const double right = map.width - 1.0;
    const double bottom = map.height - 1.0;
    // std::clamp, with a position that is not a number read as 0.
    const DoubleQuad cx = x != x ? 0.0 : (x < 0.0 ? 0.0 : (right < x ? right : x));
    const DoubleQuad cy = y != y ? 0.0 : (y < 0.0 ? 0.0 : (bottom < y ? bottom : y));
    const Int32Quad x0 = __builtin_convertvector(cx, Int32Quad);
    const Int32Quad y0 = __builtin_convertvector(cy, Int32Quad);
    const auto last_x = static_cast<std::int32_t>(map.width - 1);
    const auto last_y = static_cast<std::int32_t>(map.height - 1);
    const Int32Quad x1 = x0 + 1 < last_x ? x0 + 1 : last_x;
    const Int32Quad y1 = y0 + 1 < last_y ? y0 + 1 : last_y;
    const FloatQuad fx = __builtin_convertvector(cx - __builtin_convertvector(x0, DoubleQuad),
                                                 FloatQuad);
    const FloatQuad fy = __builtin_convertvector(cy - __builtin_convertvector(y0, DoubleQuad),
                                                 FloatQuad);
    const std::size_t w = map.width;
    const auto e = [&](const Int32Quad& i, const Int32Quad& j) {
        const auto at = [&](int l) {
            return static_cast<float>(map.energy[static_cast<std::size_t>(j[l]) * w +
                                                 static_cast<std::size_t>(i[l])]);
        };
        return FloatQuad{at(0), at(1), at(2), at(3)};
    };
    return ((e(x1, y1) * fx + e(x0, y1) * (1.0f - fx)) * fy +
            (1.0f - fy) * (e(x1, y0) * fx + e(x0, y0) * (1.0f - fx))) *
           (1.0f / 2048.0f);
}

// The focus curves of cells first … first + count − 1 of grid row y, cell
// after cell with one entry per frame: what focus_curve gives at each cell's
// centre. They are sampled frame by frame, so that a frame's constants are
// worked out once and, on processors with 256-bit vectors, four cells share
// the lanes. gap is room for a flag per cell and frame.
QUOREL_CLONED_FOR_NEWER_X86
void chunk_curves(std::span<const EnergyMap> energies,
                  std::span<const core::Similarity> similarities,
                  std::span<const std::vector<std::uint8_t>> rows, std::uint32_t y,
                  std::uint32_t first, std::uint32_t count, std::span<float> curves,
                  std::vector<std::uint8_t>& gap) {
    if (count == 0) {
        return;
    }
    const std::size_t n = energies.size();
    const std::uint32_t W = energies[0].width;
    const std::uint32_t H = energies[0].height;
    const double h = std::max(W, H) / 2.0;
    const double yn = (y + 0.5 - H / 2.0) / h;
    const auto xn_of = [&](std::uint32_t x) { return (x + 0.5 - W / 2.0) / h; };
    const bool grouped = core::has_wide_vectors();
    bool any_defects = false;
    for (std::size_t i = 0; i < n; ++i) {
        const EnergyMap& map = energies[i];
        const core::Similarity& s = similarities[i];
        any_defects = any_defects || !rows[i].empty();
        std::uint32_t k = 0;
        // Cell indices are taken in 32 bits there.
        if (grouped && !map.energy.empty() && map.width <= INT32_MAX && map.height <= INT32_MAX) {
            const double hm = std::max(map.width, map.height) / 2.0;
            const double b_yn = s.b * yn;
            const double a_yn = s.a * yn;
            for (; k + 4 <= count; k += 4) {
                const double x = first + k;
                const DoubleQuad xn = (DoubleQuad{x, x + 1, x + 2, x + 3} + 0.5 - W / 2.0) / h;
                const DoubleQuad px = s.a * xn - b_yn + s.tx;
                const DoubleQuad py = s.b * xn + a_yn + s.ty;
                const FloatQuad v = sample_quad(map, map.width / 2.0 + px * hm - 0.5,
                                                map.height / 2.0 + py * hm - 0.5);
                for (std::size_t l = 0; l < 4; ++l) {
                    curves[(k + l) * n + i] = v[l];
                }
            }
        }
        for (; k < count; ++k) {
            const core::Vec2 p = cell_position(map, s, xn_of(first + k), yn);
            curves[k * n + i] = map.sample(p.x, p.y);
        }
    }
    if (!any_defects) {
        return;
    }
    gap.assign(std::size_t{count} * n, 0);
    bool any_gap = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i].empty()) {
            continue;
        }
        const EnergyMap& map = energies[i];
        const core::Similarity& s = similarities[i];
        const auto at = [&](std::uint32_t k) {
            return cell_position(map, s, xn_of(first + k), yn);
        };
        if (!may_touch_defect(map, rows[i], at(0).y, at(count - 1).y)) {
            continue;
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            const bool touches = touches_defect(map, rows[i], at(k));
            gap[std::size_t{k} * n + i] = touches ? 1 : 0;
            any_gap = any_gap || touches;
        }
    }
    if (!any_gap) {
        return;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::span<const std::uint8_t> flags =
            std::span(gap).subspan(std::size_t{k} * n, n);
        const auto gaps = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1));
        // With every frame a gap, all stay sampled regardless of defects.
        if (gaps == 0 || gaps == n) {
            continue;
        }
        const std::span<float> curve = curves.subspan(std::size_t{k} * n, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (flags[i] != 0) {
                curve[i] = std::numeric_limits<float>::quiet_NaN();
            }
        }
        fill_gaps(curve);
    }
}

// Cells of a row whose curves are sampled together: few enough that their
// curves stay in the first-level cache.
constexpr std::uint32_t kChunkCells = 64;

struct RowScratch {
    std::vector<float> curves;
    std::vector<std::uint8_t> gap;
    PeakScratch peak;
};

QUOREL_CLONED_FOR_NEWER_X86
void peak_row(std::span<const EnergyMap> energies, std::span<const core::Similarity> similarities,
              std::span<const std::vector<std::uint8_t>> rows, std::uint32_t y,
              RowScratch& scratch, std::span<float> positions, std::span<float> confidence,
              std::span<float> widths) {
    const std::uint32_t W = energies[0].width;
    const std::size_t n = energies.size();
    scratch.curves.resize(kChunkCells * n);
    for (std::uint32_t first = 0; first < W; first += kChunkCells) {
        const std::uint32_t count = std::min(kChunkCells, W - first);
        chunk_curves(energies, similarities, rows, y, first, count, scratch.curves, scratch.gap);
        for (std::uint32_t k = 0; k < count; ++k) {
            const Peak p =
                focus_peak(std::span(scratch.curves).subspan(k * n, n), scratch.peak);
            const std::size_t i = std::size_t{y} * W + first + k;
            positions[i] = p.position;
            confidence[i] = p.confidence();
            widths[i] = p.width;
        }
    }
}

// Second differences first … end − 1 (difference i spans frames i … i + 2)
// are left out of a curve's noise figure.
struct NoiseWindow {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Which second differences of the curve are signal rather than noise. A focus
// peak supplies the largest second differences of a short curve itself, so
// the noise is measured away from it: without the differences that touch the
// peak's run of frames (frames p − left … p + right), or, where that leaves
// fewer than two, without the three that hold the peak frame; never from
// fewer than two, and from all of them when no such choice leaves two.
// Only a peak that rises clear of chance and that its neighbours rise with is
// taken for signal:
// - a rise of three (eight times the energy) above the curve's mean is beyond
//   the fluctuations of featureless cells and beyond the soft light that a
//   bright edge spreads over a smooth surface beside it in the frames focused
//   elsewhere;
// - a focus peak falls off over the neighbouring frames, so each neighbour
//   stands at least a quarter of the peak's rise above the curve's level (its
//   mean or its median, the upper of the middle two: a side lobe lifts the
//   mean and a wide peak the median, so either will do);
// - or the focus lies between the peak frame and one neighbour: with a narrow
//   depth of field the other neighbour is already down at the floor. Then the
//   rising neighbour must not be the first or last frame. Two high frames at
//   an end of the stack therefore count only when the end frame is the peak:
//   the curve falls from it inward, as from a focus on the nearest or
//   farthest frame. When the frame beside the end is the peak and the end
//   frame alone rises with it, nothing shows the curve falling beyond the
//   pair; that is what defocused texture spreading into a smooth area looks
//   like in the frames focused farthest from it.
// A noise spike fails one or the other, and its curve keeps every difference,
// so a featureless cell gains no confidence from it. `ordered` holds the
// curve's values as keys, in any order.
NoiseWindow noise_window(std::span<const float> c, std::size_t p, float mean,
                         std::span<std::int32_t> ordered, std::size_t left, std::size_t right) {
    const std::size_t n = c.size();
    const std::size_t count = n - 2;
    const auto risen = [&](float level) {
        const float quarter = (c[p] - level) * 0.25f;
        const bool left = p > 0 && c[p - 1] - level >= quarter;
        const bool right = p + 1 < n && c[p + 1] - level >= quarter;
        return (left && right) || (left && p >= 2) || (right && p + 2 < n);
    };
    if (c[p] - mean < 3.0f ||
        (!risen(mean) && !risen(TotalOrder::value(kth_smallest(ordered, c.size() / 2))))) {
        return {};
    }
    // Difference i touches frames first … last when i + 2 ≥ first and i ≤ last.
    const auto touching = [&](std::size_t first, std::size_t last) {
        return NoiseWindow{first >= 2 ? first - 2 : 0, std::min(last + 1, count)};
    };
    for (const NoiseWindow w : {touching(p - left, p + right), touching(p, p)}) {
        if (count - (w.end - w.first) >= 2) {
            return w;
        }
    }
    return {};
}

}  // namespace

float Peak::confidence() const {
    if (contrast < 0.3f) {
        return 0.0f;
    }
    return std::clamp((contrast / noise - 4.0f) * 0.125f, 0.0f, 1.0f);
}

void focus_curve(std::span<const EnergyMap> energies,
                 std::span<const core::Similarity> similarities, double x, double y,
                 std::span<float> curve) {
    const std::size_t n = curve.size();
    bool any_gap = false;
    bool all_gaps = true;
    for (std::size_t i = 0; i < n; ++i) {
        const core::Vec2 p = cell_position(energies[i], similarities[i], x, y);
        if (touches_defect(energies[i], {}, p)) {
            curve[i] = std::numeric_limits<float>::quiet_NaN();
            any_gap = true;
        } else {
            curve[i] = energies[i].sample(p.x, p.y);
            all_gaps = false;
        }
    }
    if (!any_gap) {
        return;
    }
    if (all_gaps) {
        for (std::size_t i = 0; i < n; ++i) {
            const core::Vec2 p = cell_position(energies[i], similarities[i], x, y);
            curve[i] = energies[i].sample(p.x, p.y);
        }
        return;
    }
    fill_gaps(curve);
}

void row_curves(std::span<const EnergyMap> energies,
                std::span<const core::Similarity> similarities, std::uint32_t y,
                std::span<float> curves) {
    QUOREL_ASSERT(!energies.empty() && similarities.size() == energies.size(),
                  "one transform per frame");
    const std::uint32_t W = energies[0].width;
    QUOREL_ASSERT(y < energies[0].height && curves.size() == std::size_t{W} * energies.size(),
                  "a row of the grid, one curve per cell");
    std::vector<std::uint8_t> gap;
    chunk_curves(energies, similarities, defect_rows(energies), y, 0, W, curves, gap);
}

Peak focus_peak(std::span<const float> c, PeakScratch& scratch) {
    QUOREL_ASSERT(!c.empty(), "at least one frame");
    const std::size_t n = c.size();

    // The last of equal largest values wins.
    std::size_t p = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!total_less(c[i], c[p])) {
            p = i;
        }
    }

    float sum = 0.0f;
    for (const float v : c) {
        sum += v;
    }
    const float mean = sum / static_cast<float>(n);

    // A side's minimum is a fair floor only with at least six frames to find it in.
    float base = -std::numeric_limits<float>::infinity();
    if (p >= 6) {
        base = *std::min_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(p), total_less);
    }
    if (n - 1 - p >= 6) {
        const float right =
            *std::min_element(c.begin() + static_cast<std::ptrdiff_t>(p + 1), c.end(), total_less);
        base = std::max(base, right);
    }

    Peak peak;
    peak.contrast = std::min(c[p] - mean, c[p] - base);

    float offset = 0.0f;
    if (p > 0 && p + 1 < n) {
        const float d = c[p - 1] - 2.0f * c[p] + c[p + 1];
        if (d < 0.0f) {
            // The vertex of the parabola through the peak and its two neighbours.
            offset = std::clamp((c[p - 1] - c[p + 1]) * 0.5f / d, -0.5f, 0.5f);
        }
    }
    peak.position = static_cast<float>(p) + offset;

    scratch.ordered.resize(n);
    std::transform(c.begin(), c.end(), scratch.ordered.begin(), TotalOrder::key);
    const float q = TotalOrder::value(kth_smallest(scratch.ordered, n / 10));
    const auto s = [&](std::size_t i) {
        return (2.0f * c[i] + c[i == 0 ? 0 : i - 1] + c[std::min(i + 1, n - 1)]) / 4.0f;
    };
    const float thr = (s(p) + q) / 2.0f;
    std::size_t left = 0;
    while (left < p && s(p - 1 - left) >= thr) {
        ++left;
    }
    std::size_t right = 0;
    while (p + 1 + right < n && s(p + 1 + right) >= thr) {
        ++right;
    }
    // A run that reaches an end of the stack may go on beyond it: count it on both sides.
    const std::size_t width =
        left == p || right == n - 1 - p ? 2 * std::max(left, right) + 1 : left + right + 1;
    peak.width = static_cast<float>(width);
    if (n >= 3) {
        const NoiseWindow peak_part = noise_window(c, p, mean, scratch.ordered, left, right);
        // The curve's keys are done with: its scratch takes the differences
        // away from the peak.
        scratch.differences.resize(n - 2);
        scratch.ordered.clear();
        for (std::size_t i = 0; i + 2 < n; ++i) {
            scratch.differences[i] = TotalOrder::key(std::abs(c[i] - 2.0f * c[i + 1] + c[i + 2]));
            if (i < peak_part.first || i >= peak_part.end) {
                scratch.ordered.push_back(scratch.differences[i]);
            }
        }
        std::int32_t median = kth_smallest(scratch.differences, (n - 2) / 2);
        if (scratch.ordered.size() < n - 2) {
            // Away from the peak the curve may be rougher than on the peak's
            // smooth top: that never makes a measured peak less trusted.
            median = std::min(median, kth_smallest(scratch.ordered, scratch.ordered.size() / 2));
        }
        // The median absolute second difference of white noise of deviation σ
        // is about σ·√6 / 1.4826.
        peak.noise = TotalOrder::value(median) * 1.4826f / 2.4494898f + 0.02f;
    } else {
        peak.noise = std::numeric_limits<float>::infinity();
    }
    return peak;
}

Peak focus_peak(std::span<const float> curve) {
    PeakScratch scratch;
    return focus_peak(curve, scratch);
}

void distrust_wide_peaks(std::span<float> confidence, std::span<const float> widths) {
    using Range = tbb::blocked_range<std::size_t>;
    // A peak's width is a whole number of frames, so the median of the
    // confident widths is read off a histogram counted on all workers, far
    // faster than selecting among a million values. Widths of any other kind
    // (only ever passed in by hand) take the general selection.
    constexpr std::size_t kLargestCounted = 4096;
    struct Counts {
        std::vector<std::uint64_t> histogram = std::vector<std::uint64_t>(kLargestCounted + 1, 0);
        bool uncounted = false;
    };
    tbb::enumerable_thread_specific<Counts> local;
    tbb::parallel_for(Range(0, confidence.size()), [&](const Range& cells) {
        Counts& counts = local.local();
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            if (!(confidence[i] >= 0.5f)) {
                continue;
            }
            const float w = widths[i];
            if (w >= 0.0f && w <= static_cast<float>(kLargestCounted) && w == std::floor(w) &&
                !std::signbit(w)) {
                ++counts.histogram[static_cast<std::size_t>(w)];
            } else {
                counts.uncounted = true;
            }
        }
    });
    std::vector<std::uint64_t> histogram(kLargestCounted + 1, 0);
    bool uncounted = false;
    for (const Counts& counts : local) {
        for (std::size_t v = 0; v <= kLargestCounted; ++v) {
            histogram[v] += counts.histogram[v];
        }
        uncounted = uncounted || counts.uncounted;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t c : histogram) {
        total += c;
    }
    float median = 0.0f;
    if (uncounted) {
        std::vector<float> confident;
        for (std::size_t i = 0; i < confidence.size(); ++i) {
            if (confidence[i] >= 0.5f) {
                confident.push_back(widths[i]);
            }
        }
        const auto mid = confident.begin() + static_cast<std::ptrdiff_t>(confident.size() / 2);
        std::nth_element(confident.begin(), mid, confident.end(), total_less);
        median = *mid;
    } else if (total == 0) {
        return;
    } else {
        // The value at index total / 2 of the confident widths in ascending order.
        std::uint64_t seen = 0;
        std::size_t v = 0;
        while (seen + histogram[v] <= total / 2) {
            seen += histogram[v];
            ++v;
        }
        median = static_cast<float>(v);
    }
    const float w = 3.0f * median;
    tbb::parallel_for(Range(0, confidence.size()), [&](const Range& cells) {
        for (std::size_t i = cells.begin(); i != cells.end(); ++i) {
            confidence[i] *= std::clamp((2.0f * w - widths[i]) / w, 0.0f, 1.0f);
        }
    });
}

DepthMaps depth_map(std::span<const EnergyMap> energies,
                    std::span<const core::Similarity> similarities, bool near_first,
                    const Guide& guide) {
    QUOREL_ASSERT(!energies.empty(), "no frames");
    QUOREL_ASSERT(similarities.size() == energies.size(), "one transform per frame");
    const std::uint32_t W = energies[0].width;
    const std::uint32_t H = energies[0].height;
    const std::size_t n = energies.size();
    if (W == 0 || H == 0) {
        // Nothing was measured: one cell at the first frame that no one trusts.
        const core::DepthMap none = core::DepthMap::make(1, 1, {0.0f}, {0.0f});
        return DepthMaps{none, none};
    }

    const std::size_t cells = std::size_t{W} * H;
    std::vector<float> positions = core::large_vector<float>(cells);
    std::vector<float> confidence = core::large_vector<float>(cells);
    std::vector<float> widths = core::large_vector<float>(cells);
    const std::vector<std::vector<std::uint8_t>> defective = defect_rows(energies);
    using Rows = tbb::blocked_range<std::uint32_t>;
    tbb::parallel_for(Rows(0, H), [&](const Rows& rows) {
        RowScratch scratch;
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            peak_row(energies, similarities, defective, y, scratch, positions, confidence, widths);
        }
    });

    distrust_wide_peaks(confidence, widths);
    const std::vector<float> raw = despike(positions, W, H);
    const RefineInputs inputs{raw, confidence, W, H, n, near_first, guide};
    // On an unreduced grid a cell is one pixel: no cell straddles an outline, so
    // there is nothing for the preference to pull.
    if (energies[0].scale <= 1) {
        core::DepthMap plain = refine(inputs, false);
        return DepthMaps{plain, plain};
    }
    // The two runs share only their inputs, which neither changes.
    std::optional<core::DepthMap> plain;
    std::optional<core::DepthMap> favoured;
    tbb::parallel_invoke([&] { plain = refine(inputs, false); },
                         [&] { favoured = refine(inputs, true); });
    return DepthMaps{std::move(*favoured), std::move(*plain)};
}

}  // namespace quorel::depth
