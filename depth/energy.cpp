#include "depth/energy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "align/luma.hpp"
#include "core/memory.hpp"
#include "core/target.hpp"

namespace quorel::depth {

namespace {

// Rows read above and below a grid row: two for the distance-2 neighbours of
// the energy, one more for the smoothing that feeds them.
constexpr std::int64_t kMargin = 3;
constexpr float kDefectContrast = 0.06f;

// Calls at(x, left, right) for the columns x of [0, end) of a row `width`
// wide, with left and right the columns `reach` away, held to the row.
// Holding matters only within two columns of either edge; the interior runs
// without it so that it vectorises. Always inlined: a call out of a loop built
// for newer processors would run the baseline copy, at half the speed.
template <class At>
[[gnu::always_inline]] inline void along_row(std::int64_t end, std::int64_t width,
                                             std::int64_t reach, At at) {
    auto column = [&](std::int64_t x) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, width - 1));
    };
    const std::int64_t inner = std::min(end, width - 2);
    for (std::int64_t x = 0; x < std::min<std::int64_t>(end, 2); ++x) {
        at(x, column(x - reach), column(x + reach));
    }
    for (std::int64_t x = 2; x < inner; ++x) {
        at(x, static_cast<std::size_t>(x - reach), static_cast<std::size_t>(x + reach));
    }
    for (std::int64_t x = std::max<std::int64_t>(inner, 2); x < end; ++x) {
        at(x, column(x - reach), column(x + reach));
    }
}

// The working rows of one task's bands. Consecutive grid rows share all but
// g of their g + 6 rows, so the rows live in a ring indexed by their unclamped
// full-resolution row number, and a band computes only the rows its
// predecessor did not; every row is computed from its own inputs alone, so a
// reused row is the very row that would be computed afresh.
struct Band {
    std::vector<float> luma;
    std::vector<float> across;
    std::vector<float> smooth;
    std::vector<float> energy;
    std::vector<std::uint8_t> flags;  // per column: a defect candidate
    std::int64_t rows = 0;  // ring length: g + 6
    // Unclamped rows held: luma and across in [first, last], smooth in
    // [first + 1, last − 1]; empty when last < first.
    std::int64_t first = 0;
    std::int64_t last = -1;

    float* row(std::vector<float>& ring, std::int64_t r, std::size_t w) {
        const std::int64_t slot = ((r % rows) + rows) % rows;
        return ring.data() + static_cast<std::size_t>(slot) * w;
    }
};

// Fills the ring with the unclamped rows [top, top + g + 5]: luma (R + 2G + B
// of the clamped row), its smoothing across, and the smoothing down for all
// but the first and last row.
QUOREL_CLONED_FOR_NEWER_X86
void fill_band(const core::RgbImage16& image, std::int64_t g, std::int64_t top, Band& band) {
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    const std::size_t w = image.width();
    const std::int64_t rows = g + 2 * kMargin;
    const std::int64_t bottom = top + rows - 1;
    if (band.rows != rows) {
        band.rows = rows;
        band.luma.resize(static_cast<std::size_t>(rows) * w);
        band.across.resize(static_cast<std::size_t>(rows) * w);
        band.smooth.resize(static_cast<std::size_t>(rows) * w);
        band.last = band.first - 1;
    }
    // Rows still held from the band before; a band that does not overlap it
    // starts afresh.
    const bool overlaps = band.last >= band.first && top >= band.first && top <= band.last;
    const std::int64_t fresh = overlaps ? band.last + 1 : top;
    const std::int64_t fresh_smooth = overlaps ? band.last : top + 1;
    for (std::int64_t r = fresh; r <= bottom; ++r) {
        const auto pixels =
            image.row(static_cast<std::uint32_t>(std::clamp<std::int64_t>(r, 0, height - 1)));
        float* luma = band.row(band.luma, r, w);
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint32_t sum = std::uint32_t{pixels[3 * x]} +
                                      2 * std::uint32_t{pixels[3 * x + 1]} + pixels[3 * x + 2];
            luma[x] = static_cast<float>(sum) / 262140.0f;
        }
        float* out = band.row(band.across, r, w);
        auto smooth_at = [&](std::int64_t x, std::size_t left, std::size_t right) {
            out[x] = (2.0f * luma[x] + luma[left] + luma[right]) * 0.25f;
        };
        along_row(width, width, 1, smooth_at);
    }
    for (std::int64_t r = fresh_smooth; r < bottom; ++r) {
        const float* up = band.row(band.across, r - 1, w);
        const float* in = band.row(band.across, r, w);
        const float* down = band.row(band.across, r + 1, w);
        float* out = band.row(band.smooth, r, w);
        for (std::int64_t x = 0; x < width; ++x) {
            out[x] = (2.0f * in[x] + up[x] + down[x]) * 0.25f;
        }
    }
    band.first = top;
    band.last = bottom;
}

// One grid row v: its candidates, and the raw energy of each of its cells
// written to raw (W′ values). Reads the g + 6 full-resolution rows
// V − 3 … V + g + 2 (clamped to the frame) and nothing else.
QUOREL_CLONED_FOR_NEWER_X86
std::vector<Point> energy_row(const core::RgbImage16& image, std::uint32_t g, std::uint32_t v,
                              std::span<float> raw, Band& scratch) {
    const std::int64_t width = image.width();
    const std::int64_t first_row = std::int64_t{v} * g;
    const std::size_t w = image.width();
    fill_band(image, g, first_row - kMargin, scratch);
    scratch.flags.resize(w);

    // Band row i is the unclamped full-resolution row first_row − 3 + i.
    auto band_row = [&](std::vector<float>& rows, std::int64_t i) {
        return scratch.row(rows, first_row - kMargin + i, w);
    };
    std::vector<float>& luma = scratch.luma;
    std::vector<float>& smooth = scratch.smooth;

    // Columns past the last whole cell belong to no cell and are not tested,
    // like the rows below the last grid row.
    const std::int64_t last_tested =
        std::min(width - 3, static_cast<std::int64_t>(raw.size()) * g - 1);
    std::vector<Point> candidates;
    for (std::int64_t i = kMargin; i < kMargin + g; ++i) {
        const float* above = band_row(luma, i - 2);
        const float* here = band_row(luma, i);
        const float* below = band_row(luma, i + 2);
        // c − k falls as k rises, also after rounding, so "c − k > t for all
        // four k" is "c − (the largest k) > t", and likewise for darker: one
        // test per pixel and no branch, so the row vectorises; the rare hits
        // are collected after, in column order.
        std::uint8_t* flags = scratch.flags.data();
        for (std::int64_t x = 2; x <= last_tested; ++x) {
            const float c = here[x];
            const float largest =
                std::max(std::max(here[x - 2], here[x + 2]), std::max(above[x], below[x]));
            const float smallest =
                std::min(std::min(here[x - 2], here[x + 2]), std::min(above[x], below[x]));
            flags[x] = static_cast<std::uint8_t>((c - largest > kDefectContrast) |
                                                 (smallest - c > kDefectContrast));
        }
        for (std::int64_t x = 2; x <= last_tested; ++x) {
            if (flags[x] != 0) {
                candidates.push_back({static_cast<std::uint32_t>(x),
                                      static_cast<std::uint32_t>(first_row - kMargin + i)});
            }
        }
    }

    // Per-pixel energies of the g rows of whole cells, then each cell's sum
    // in its own order: rows top to bottom, columns left to right.
    const std::int64_t covered = static_cast<std::int64_t>(raw.size()) * g;
    scratch.energy.resize(static_cast<std::size_t>(g * covered));
    for (std::int64_t i = 0; i < g; ++i) {
        const float* up = band_row(smooth, kMargin + i - 2);
        const float* in = band_row(smooth, kMargin + i);
        const float* down = band_row(smooth, kMargin + i + 2);
        float* out = scratch.energy.data() + static_cast<std::size_t>(i * covered);
        auto energy_at = [&](std::int64_t x, std::size_t left, std::size_t right) {
            const float c = in[x];
            const float vertical = std::abs(2.0f * c - up[x] - down[x]);
            const float horizontal = std::abs(2.0f * c - in[left] - in[right]);
            const float e = vertical + horizontal;
            out[x] = e * e;
        };
        along_row(covered, width, 2, energy_at);
    }
    const float cells = static_cast<float>(std::uint64_t{g} * g);
    for (std::size_t u = 0; u < raw.size(); ++u) {
        float sum = 0.0f;
        for (std::int64_t i = 0; i < g; ++i) {
            const float* e = scratch.energy.data() + static_cast<std::size_t>(i * covered) + u * g;
            for (std::int64_t x = 0; x < g; ++x) {
                sum += e[x];
            }
        }
        raw[u] = sum / cells;
    }
    return candidates;
}

// Eight floats, and eight read from anywhere a float may lie.
using Float8 = float __attribute__((vector_size(32)));
using UnalignedFloat8 = float __attribute__((vector_size(32), aligned(4), may_alias));

// Grid row v of the codes: the mean raw energy of the cell's 3 × 3
// neighbourhood inside the grid, summed top to bottom, left to right.
QUOREL_CLONED_FOR_NEWER_X86
void code_row(std::span<const float> raw, std::uint32_t width, std::uint32_t height,
              std::uint32_t v, std::span<std::uint16_t> codes) {
    const std::uint32_t top = v == 0 ? 0 : v - 1;
    const std::uint32_t bottom = std::min(v + 1, height - 1);
    const auto mean = [&](std::uint32_t u) {
        const std::uint32_t left = u == 0 ? 0 : u - 1;
        const std::uint32_t right = std::min(u + 1, width - 1);
        float sum = 0.0f;
        for (std::uint32_t y = top; y <= bottom; ++y) {
            for (std::uint32_t x = left; x <= right; ++x) {
                sum += raw[std::size_t{y} * width + x];
            }
        }
        return sum / static_cast<float>((bottom - top + 1) * (right - left + 1));
    };
    std::uint32_t u = 0;
    if (width >= 3) {
        codes[0] = energy_code(mean(0));
        // Away from the row's ends eight cells share the lanes, each lane
        // summing its cell's neighbours in the order above.
        const auto count = static_cast<float>((bottom - top + 1) * 3);
        for (u = 1; u + 8 < width; u += 8) {
            Float8 sum{};
            for (std::uint32_t y = top; y <= bottom; ++y) {
                const float* row = raw.data() + std::size_t{y} * width + u;
                sum += *reinterpret_cast<const UnalignedFloat8*>(row - 1);
                sum += *reinterpret_cast<const UnalignedFloat8*>(row);
                sum += *reinterpret_cast<const UnalignedFloat8*>(row + 1);
            }
            const Float8 means = sum / count;
            for (std::uint32_t l = 0; l < 8; ++l) {
                codes[u + l] = energy_code(means[l]);
            }
        }
    }
    for (; u < width; ++u) {
        codes[u] = energy_code(mean(u));
    }
}

// std::round, halves away from zero, without a call: the truncation leaves
// the fraction exactly, and the fraction decides.
float round_half_away(float v) {
    const float whole = std::trunc(v);
    return std::abs(v - whole) >= 0.5f ? whole + std::copysign(1.0f, v) : whole;
}

}  // namespace

std::uint16_t energy_code(float energy) {
    const float code = round_half_away(std::log2(energy * 1048576.0f + 1.0f) * 2048.0f);
    return static_cast<std::uint16_t>(std::clamp(code, 0.0f, 65535.0f));
}

float EnergyMap::sample(double x, double y) const {
    if (energy.empty()) {
        return 0.0f;
    }
    const double cx = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, width - 1.0);
    const double cy = std::isnan(y) ? 0.0 : std::clamp(y, 0.0, height - 1.0);
    const std::uint32_t x0 = static_cast<std::uint32_t>(cx);
    const std::uint32_t y0 = static_cast<std::uint32_t>(cy);
    const std::uint32_t x1 = std::min(x0 + 1, width - 1);
    const std::uint32_t y1 = std::min(y0 + 1, height - 1);
    const float fx = static_cast<float>(cx - x0);
    const float fy = static_cast<float>(cy - y0);
    auto e = [&](std::uint32_t i, std::uint32_t j) {
        return static_cast<float>(energy[std::size_t{j} * width + i]);
    };
    return ((e(x1, y1) * fx + e(x0, y1) * (1.0f - fx)) * fy +
            (1.0f - fy) * (e(x1, y0) * fx + e(x0, y0) * (1.0f - fx))) *
           (1.0f / 2048.0f);
}

EnergyMap focus_energy(const core::RgbImage16& image, std::uint32_t max_side) {
    EnergyMap map;
    map.scale = align::block_factor(image.width(), image.height(), max_side);
    map.width = image.width() / map.scale;
    map.height = image.height() / map.scale;
    if (map.width == 0 || map.height == 0) {
        return map;
    }
    const std::size_t w = map.width;
    // Left uninitialised: every cell is written by its row's task, so the
    // calling thread does not first clear (and fault in) the whole grid.
    const std::size_t cells = w * map.height;
    const auto buffer = core::large_buffer<float>(cells);
    const std::span<float> raw(buffer.get(), cells);
    std::vector<std::vector<Point>> candidates(map.height);
    // One band per worker for the whole map: a band allocated per task would
    // be faulted in afresh each time, which costs more than the rows it holds.
    tbb::enumerable_thread_specific<Band> bands;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, map.height),
                      [&](const tbb::blocked_range<std::uint32_t>& rows) {
                          Band& scratch = bands.local();
                          for (std::uint32_t v = rows.begin(); v != rows.end(); ++v) {
                              candidates[v] =
                                  energy_row(image, map.scale, v,
                                             raw.subspan(v * w, w), scratch);
                          }
                      });
    core::reserve_large(map.energy, raw.size());
    map.energy.resize(raw.size());
    tbb::parallel_for(std::uint32_t{0}, map.height, [&](std::uint32_t v) {
        code_row(raw, map.width, map.height, v,
                 std::span<std::uint16_t>(map.energy).subspan(v * w, w));
    });
    for (auto& row : candidates) {
        map.candidates.insert(map.candidates.end(), row.begin(), row.end());
    }
    return map;
}

}  // namespace quorel::depth
