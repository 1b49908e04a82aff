/*
 * Chains per-pair fits into one similarity per frame and measures each frame's brightness against
 * a common reference. StackAligner::add builds each frame's pyramid and fits it against the
 * previous frame's pyramid. It then composes that fit onto the running transform, so every
 * transform maps into frame 0. The two pyramid vectors swap roles so their buffers are reused.
 * Frames are added in stack order, then finish is called once with the same images. finish picks
 * the reference frame and measures every frame's brightness in parallel through the
 * reference-to-frame transform.
 */
#include "align/stack.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <tbb/parallel_for.h>

#include "align/pair.hpp"
#include "core/assert.hpp"
#include "core/geometry.hpp"

namespace quorel::align {

namespace {

constexpr int kBrightnessGrid = 64;
// Gain ratios within 0.3 % of 1 are treated as exactly 1. For example, 1.002 gives 1.0f, so nearly
// equal frames are not rescaled.
constexpr double kNegligibleGain = 0.003;

bool finite(const core::Similarity& s) {
    return std::isfinite(s.a) && std::isfinite(s.b) && std::isfinite(s.tx) && std::isfinite(s.ty);
}

// Mean luma over a 64 × 64 grid spread over the central half of the
// reference framing, read at the nearest pixel without a half-pixel shift.
double brightness_of(const LumaImage& luma, const core::Similarity& from_reference) {
    // The 64 × 64 grid gives 4096 samples. Sample points outside the frame are skipped rather than
    // clamped, so the mean covers only the overlap.
    const core::ImageGeometry geometry{luma.width, luma.height};
    const double h = geometry.half_extent();
    const core::Vec2 extent = geometry.normalized_extent();
    const double w = luma.width;
    const double hgt = luma.height;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (int j = 0; j < kBrightnessGrid; ++j) {
        for (int k = 0; k < kBrightnessGrid; ++k) {
            const double x = (k + 0.5) * extent.x / kBrightnessGrid - extent.x / 2;
            const double y = (j + 0.5) * extent.y / kBrightnessGrid - extent.y / 2;
            const core::Vec2 mapped = from_reference.apply(x, y);
            const double px = mapped.x * h + w / 2;
            const double py = mapped.y * h + hgt / 2;
            if (px >= 0.0 && px < w && py >= 0.0 && py < hgt) {
                const std::size_t i =
                    static_cast<std::size_t>(py) * luma.width + static_cast<std::size_t>(px);
                sum += luma.data[i];
                ++count;
            }
        }
    }
    // Returning 1 instead of 0 when no sample lands keeps relative_gain's ratio away from a
    // division by zero on this side.
    return count == 0 ? 1.0 : sum / static_cast<double>(count);
}

}  // namespace

// This is complex multiplication of (a + i·b) plus a shifted offset. Example: first = (2, 0, 1, 0)
// and second = (1, 0, 3, 0) give x → 2(x + 3) + 1 = 2x + 7, that is (2, 0, 7, 0).
core::Similarity compose(const core::Similarity& first, const core::Similarity& second) {
    return {first.a * second.a - first.b * second.b, first.a * second.b + first.b * second.a,
            first.tx + (first.a * second.tx - first.b * second.ty),
            first.ty + (first.b * second.tx + first.a * second.ty)};
}

// Example: (2, 0, 4, 0), that is x → 2x + 4, gives qa = 0.5 and tx = −2, that is x → 0.5x − 2.
core::Similarity inverse(const core::Similarity& s) {
    const double norm = s.a * s.a + s.b * s.b;
    const double qa = s.a / norm;
    const double qb = -s.b / norm;
    return {qa, qb, -(qa * s.tx - qb * s.ty), -(qa * s.ty + qb * s.tx)};
}

std::size_t StackAlignment::most_magnified() const {
    if (transforms.size() < 2) {
        return 0;
    }
    std::size_t best = 0;
    // Scales that are NaN never win. A NaN seed from frame 0 is replaced by the first real scale,
    // and the strict < keeps the earliest frame on ties.
    double smallest = transforms[0].scale();
    for (std::size_t i = 1; i < transforms.size(); ++i) {
        const double scale = transforms[i].scale();
        if (!std::isnan(scale) && (std::isnan(smallest) || scale < smallest)) {
            best = i;
            smallest = scale;
        }
    }
    return best;
}

double StackAlignment::breathing() const {
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
    for (const auto& t : transforms) {
        const double scale = t.scale();
        if (std::isnan(scale)) {
            continue;
        }
        largest = std::max(largest, scale);
        smallest = std::min(smallest, scale);
    }
    // Without any finite scale (no frames) there is no spread to report.
    if (!(smallest > 0.0) || !std::isfinite(smallest)) {
        return 0.0;
    }
    return largest / smallest - 1.0;
}

core::Similarity StackAlignment::relative_transform(std::size_t reference,
                                                    std::size_t frame) const {
    // Tf⁻¹ ∘ Tr; its shift is q·tr − q·tf with q the reciprocal of af + i·bf.
    const core::Similarity relative = compose(inverse(transforms[frame]), transforms[reference]);
    // A frame transform without inverse (a = b = 0) would carry NaN into every
    // later stage; such a frame is taken as unaligned instead.
    return finite(relative) ? relative : core::Similarity::identity();
}

float StackAlignment::relative_gain(std::size_t reference, std::size_t frame) const {
    // Example: a reference brightness of 1100 over a frame brightness of 1000 gives 1.1. A frame
    // brightness of 0 gives infinity, which falls back to 1.
    const double g = brightness[reference] / brightness[frame];
    if (!std::isfinite(g) || std::abs(g - 1.0) <= kNegligibleGain) {
        return 1.0f;
    }
    return static_cast<float>(g);
}

void StackAligner::add(const LumaImage& luma) {
    // The new pyramid takes over the buffers left in spare_.
    std::vector<Level> levels = pyramid(luma, true, std::move(spare_));
    if (alignment_.transforms.empty()) {
        alignment_.transforms.push_back(core::Similarity::identity());
        alignment_.residuals.push_back(0.0);
    } else {
        const PairAlignment pair = align_levels(previous_, levels);
        // The pair fit maps this frame into the previous one. Composing it under the previous
        // frame's transform carries it on into frame 0.
        alignment_.transforms.push_back(compose(alignment_.transforms.back(), pair.transform));
        alignment_.residuals.push_back(pair.residual);
    }
    // previous_ becomes this frame's pyramid, and the old previous_ moves to spare_ for the next
    // add.
    spare_ = std::exchange(previous_, std::move(levels));
}

StackAlignment StackAligner::finish(std::span<const LumaImage> lumas) && {
    QUOREL_ASSERT(lumas.size() == alignment_.transforms.size(),
                  "the brightness is measured on the frames that were aligned");
    // The pyramids are released before the brightness pass, since they are no longer needed.
    previous_.clear();
    spare_.clear();
    StackAlignment alignment = std::move(alignment_);
    const std::size_t reference = alignment.most_magnified();
    // brightness is sized before the parallel loop, so each task writes only its own slot and
    // nothing reallocates.
    alignment.brightness.assign(lumas.size(), 1.0);
    tbb::parallel_for(std::size_t{0}, lumas.size(), [&](std::size_t i) {
        alignment.brightness[i] =
            brightness_of(lumas[i], alignment.relative_transform(reference, i));
    });
    return alignment;
}

StackAlignment align_stack(std::span<const LumaImage> lumas) {
    StackAligner aligner;
    for (const LumaImage& luma : lumas) {
        aligner.add(luma);
    }
    return std::move(aligner).finish(lumas);
}

}  // namespace quorel::align
