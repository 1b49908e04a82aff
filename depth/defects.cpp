/*
 * Finds hot or dead sensor pixels and repairs them. fixed_defects maps each candidate pixel of a
 * frame through the alignment similarities into up to eight frames on either side. It keeps the
 * neighbours where the scene under that pixel has moved more than 6 pixels, and confirms the
 * candidate if enough of them still report a candidate within 2 pixels of the same sensor
 * position. mark_sensor_defects does this for all frames in parallel, pools each frame's list with
 * those confirmed within 16 frames of it, and marks the energy-map cells those pixels touch.
 * SensorDefects::repair later overwrites the pooled pixels with a local mean.
 */
#include "depth/defects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <tbb/parallel_for.h>

#include "align/stack.hpp"
#include "core/assert.hpp"
#include "depth/energy.hpp"

namespace quorel::depth {

namespace {

// Up to 8 frames on each side, so at most 16 neighbours take part.
constexpr std::size_t kNeighbourReach = 8;
// Candidates with fewer than 6 neighbours where the scene moved are dropped unjudged: a real scene
// feature that stays put would also show in them.
constexpr std::size_t kMinUseful = 6;
// With up to 12 useful neighbours every one must show the candidate; past that the excess may
// miss, so 16 useful neighbours allow 4 misses.
constexpr std::size_t kAllMustShow = 12;
constexpr double kMoved = 6.0;         // full-resolution pixels
constexpr std::int64_t kSameSpot = 2;  // full-resolution pixels, per axis
// Frame b repairs the defects confirmed in frames b − 16 … b + 16, so a pixel confirmed in only
// some frames is fixed in the frames near them too.
constexpr std::size_t kRepairReach = 16;
constexpr std::int64_t kCellReach = 4;    // the 9 × 9 neighbourhood of a pixel
constexpr std::int64_t kWindowReach = 3;  // the 7 × 7 repair window

// Raster order, the order candidate lists are built in and the order shows_near's search needs.
bool raster_less(const Point& p, const Point& q) {
    return p.y != q.y ? p.y < q.y : p.x < q.x;
}

// Whether a raster-ordered candidate list holds one within 2 pixels of (x, y)
// on both axes.
bool shows_near(std::span<const Point> candidates, std::uint32_t x, std::uint32_t y) {
    // Clamped because y is unsigned: y = 1 gives top 0 instead of wrapping.
    const std::uint32_t top = y >= kSameSpot ? y - kSameSpot : 0;
    // Binary search for the first candidate at row top or below, which needs the list sorted by y;
    // the scan then stops once rows pass y + 2.
    auto it = std::partition_point(candidates.begin(), candidates.end(),
                                   [top](const Point& p) { return p.y < top; });
    for (; it != candidates.end() && std::int64_t{it->y} <= std::int64_t{y} + kSameSpot; ++it) {
        if (std::abs(std::int64_t{it->x} - std::int64_t{x}) <= kSameSpot) {
            return true;
        }
    }
    return false;
}

// The frames a − 8 … a + 8 other than a, nearest first, the earlier on ties.
std::vector<std::size_t> neighbours_of(std::size_t a, std::size_t n) {
    // For a = 0 and n = 5 this gives 1, 2, 3, 4.
    std::vector<std::size_t> out;
    for (std::size_t d = 1; d <= kNeighbourReach; ++d) {
        if (a >= d) {
            out.push_back(a - d);
        }
        if (a + d < n) {
            out.push_back(a + d);
        }
    }
    return out;
}

}  // namespace

std::vector<Point> fixed_defects(std::span<const EnergyMap> energies,
                                 std::span<const core::Similarity> similarities, std::size_t frame,
                                 std::uint32_t width, std::uint32_t height) {
    const std::vector<std::size_t> neighbours = neighbours_of(frame, energies.size());
    // Normalised units put the origin at the frame centre, with one unit equal to half the longer
    // side. At 4000 × 3000, h = 2000, and pixel (1999, 1499) becomes (−0.00025, −0.00025), with
    // +0.5 taking the pixel centre.
    const double h = std::max(width, height) * 0.5;
    const double w = width;
    const double hgt = height;
    // Back to the reference frame, then forward into each neighbour; a
    // transform without inverse gives NaN positions, which never count as moved.
    const core::Similarity to_reference = align::inverse(similarities[frame]);
    std::vector<Point> confirmed;
    std::vector<std::size_t> useful;
    for (const Point& candidate : energies[frame].candidates) {
        const core::Vec2 p{(candidate.x + 0.5 - w / 2) / h, (candidate.y + 0.5 - hgt / 2) / h};
        const core::Vec2 r = to_reference.apply(p.x, p.y);
        useful.clear();
        for (const std::size_t i : neighbours) {
            const core::Vec2 q = similarities[i].apply(r.x, r.y);
            const double x = q.x * h + w / 2 - 0.5;
            const double y = q.y * h + hgt / 2 - 0.5;
            // How far this sensor pixel's scene point lands from the same sensor position in
            // neighbour i. Only moved neighbours are evidence, because a scene feature would
            // follow the scene rather than stay on the sensor.
            if (std::hypot(x - candidate.x, y - candidate.y) > kMoved) {
                useful.push_back(i);
            }
        }
        if (useful.size() < kMinUseful) {
            continue;
        }
        const std::size_t allowed = useful.size() > kAllMustShow ? useful.size() - kAllMustShow : 0;
        std::size_t misses = 0;
        for (const std::size_t i : useful) {
            // The && only counts neighbours lacking a nearby candidate, and the loop stops as soon
            // as misses exceed the allowance.
            if (!shows_near(energies[i].candidates, candidate.x, candidate.y) &&
                ++misses > allowed) {
                break;
            }
        }
        if (misses <= allowed) {
            confirmed.push_back(candidate);
        }
    }
    return confirmed;
}

SensorDefects mark_sensor_defects(std::span<EnergyMap> energies,
                                  std::span<const core::Similarity> similarities,
                                  std::uint32_t width, std::uint32_t height) {
    QUOREL_ASSERT(energies.size() == similarities.size(),
                  "one energy map and one similarity per frame");
    const std::size_t n = energies.size();
    std::vector<std::vector<Point>> confirmed(n);
    // Each task writes only its own slot of confirmed.
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t a) {
        confirmed[a] = fixed_defects(energies, similarities, a, width, height);
    });

    SensorDefects defects;
    defects.frames.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
        auto& list = defects.frames[b];
        // Frames b − 16 … b + 16, held to the stack; n is at least 1 inside this loop, so n − 1
        // does not wrap.
        const std::size_t last = std::min(b + kRepairReach, n - 1);
        for (std::size_t a = b >= kRepairReach ? b - kRepairReach : 0; a <= last; ++a) {
            list.insert(list.end(), confirmed[a].begin(), confirmed[a].end());
        }
        std::sort(list.begin(), list.end(), raster_less);
        // Sorting first lets unique drop a pixel confirmed in several of the pooled frames.
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    for (std::size_t b = 0; b < n; ++b) {
        EnergyMap& map = energies[b];
        // A frame smaller than one cell has no grid to mark.
        if (map.width == 0 || map.height == 0) {
            continue;
        }
        const std::int64_t g = map.scale;
        const std::int64_t last_x = std::int64_t{map.width} - 1;
        const std::int64_t last_y = std::int64_t{map.height} - 1;
        // The cells under the pixel's 9 × 9 neighbourhood, widened by one cell
        // on every side and clamped to the grid.
        auto span_of = [g](std::int64_t p, std::int64_t last) {
            // Example with g = 4, p = 10 and last ≥ 4: (10 − 4) / 4 = 1, less one gives 0; (10 +
            // 4) / 4 = 3, plus one gives 4, so cells 0 … 4. Pixels past the last whole cell clamp
            // to the last cell.
            const std::int64_t low = std::max(
                std::min(std::max(p - kCellReach, std::int64_t{0}) / g, last) - 1, std::int64_t{0});
            const std::int64_t high = std::min(std::min((p + kCellReach) / g, last) + 1, last);
            return std::pair{low, high};
        };
        for (const Point& p : defects.frames[b]) {
            const auto [left, right] = span_of(p.x, last_x);
            const auto [top, bottom] = span_of(p.y, last_y);
            for (std::int64_t y = top; y <= bottom; ++y) {
                for (std::int64_t x = left; x <= right; ++x) {
                    // Appends to whatever the map already holds; the sort and unique below merge
                    // the two.
                    map.defect_cells.push_back(static_cast<std::uint32_t>(y * map.width + x));
                }
            }
        }
        std::sort(map.defect_cells.begin(), map.defect_cells.end());
        map.defect_cells.erase(std::unique(map.defect_cells.begin(), map.defect_cells.end()),
                               map.defect_cells.end());
    }
    return defects;
}

void SensorDefects::repair(std::size_t frame, core::RgbImage16& image) const {
    if (frame >= frames.size() || frames[frame].empty()) {
        return;
    }
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    auto key = [width](std::int64_t x, std::int64_t y) {
        return static_cast<std::uint64_t>(y * width + x);
    };

    // Listed pixels outside the image are skipped: they have no samples to
    // replace, and clamping their neighbourhood would spoil edge pixels.
    std::unordered_set<std::uint64_t> bad;
    std::vector<Point> order;
    for (const Point& p : frames[frame]) {
        if (p.x >= width || p.y >= height) {
            continue;
        }
        const std::int64_t px = p.x;
        const std::int64_t py = p.y;
        // The 3 × 3 block is clamped at the edges, so a corner pixel marks 4. The set drops
        // overlaps between neighbouring defects, and order keeps first-seen order.
        for (std::int64_t y = std::max<std::int64_t>(py - 1, 0); y <= std::min(py + 1, height - 1);
             ++y) {
            for (std::int64_t x = std::max<std::int64_t>(px - 1, 0);
                 x <= std::min(px + 1, width - 1); ++x) {
                if (bad.insert(key(x, y)).second) {
                    order.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
                }
            }
        }
    }

    struct Replacement {
        std::size_t index;  // of the pixel's first sample
        std::array<std::uint16_t, 3> value;
    };
    std::vector<Replacement> replacements;
    for (const Point& p : order) {
        std::array<std::uint64_t, 3> sum{};
        std::uint64_t count = 0;
        // The 7 × 7 window is clamped and bad pixels are skipped: at corner (0, 0) with only that
        // defect, the 4 × 4 window keeps 12 of 16 pixels.
        for (std::int64_t y = std::max<std::int64_t>(p.y - kWindowReach, 0);
             y <= std::min<std::int64_t>(p.y + kWindowReach, height - 1); ++y) {
            for (std::int64_t x = std::max<std::int64_t>(p.x - kWindowReach, 0);
                 x <= std::min<std::int64_t>(p.x + kWindowReach, width - 1); ++x) {
                if (bad.contains(key(x, y))) {
                    continue;
                }
                const auto pixel =
                    image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                for (std::size_t c = 0; c < 3; ++c) {
                    sum[c] += pixel[c];
                }
                ++count;
            }
        }
        // If every pixel in the window is bad, the pixel keeps its value.
        if (count > 0) {
            // The mean truncates, and the sample index is the pixel index times 3 because RGB
            // samples are interleaved.
            replacements.push_back({static_cast<std::size_t>(key(p.x, p.y)) * 3,
                                    {static_cast<std::uint16_t>(sum[0] / count),
                                     static_cast<std::uint16_t>(sum[1] / count),
                                     static_cast<std::uint16_t>(sum[2] / count)}});
        }
    }
    // Writing happens only after every mean is computed, so no mean reads an already repaired
    // pixel.
    auto samples = image.samples();
    for (const Replacement& r : replacements) {
        std::copy(r.value.begin(), r.value.end(),
                  samples.begin() + static_cast<std::ptrdiff_t>(r.index));
    }
}

std::size_t SensorDefects::most_in_a_frame() const {
    std::size_t most = 0;
    for (const auto& list : frames) {
        most = std::max(most, list.size());
    }
    return most;
}

}  // namespace quorel::depth
