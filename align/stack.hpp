// Stack alignment: chains the pair fits into one similarity per frame into
// frame 0, measures every frame's mean brightness over the reference framing,
// and derives the transforms and gains from the reference into every frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "align/luma.hpp"
#include "core/transform.hpp"

namespace quorel::align {

// first ∘ second (second applied first): the product of the complex factors,
// the second shift rotated and scaled by the first.
core::Similarity compose(const core::Similarity& first, const core::Similarity& second);

// The inverse through the complex reciprocal of a + i·b; non-finite when
// a = b = 0.
core::Similarity inverse(const core::Similarity& s);

struct StackAlignment {
    // Per frame: its normalised coordinates into frame 0's; [0] is the identity.
    std::vector<core::Similarity> transforms;
    // Per frame: 0 for frame 0, else the residual of the pair (i − 1, i), 0–1 brightness.
    std::vector<double> residuals;
    // Per frame: mean luma (0–65535) over a 64 × 64 grid of the reference
    // framing's central half; 1 when no grid point falls inside the frame.
    std::vector<double> brightness;

    // The reference: the frame with the smallest scale (first on ties), 0 for
    // fewer than two frames.
    std::size_t most_magnified() const;
    // Largest scale / smallest scale − 1, 0 when there is no positive scale.
    double breathing() const;
    // The similarity from the reference's normalised coordinates into the
    // frame's; the identity when that is not finite (a frame transform
    // without inverse). Both indices must be valid.
    core::Similarity relative_transform(std::size_t reference, std::size_t frame) const;
    // The factor that brings the frame's brightness to the reference's;
    // exactly 1 within 0.3 % or when the ratio is not finite.
    float relative_gain(std::size_t reference, std::size_t frame) const;
};

// Chains the pair fits as the frames arrive in stack order, so that a loader
// can fit each frame to its predecessor while later frames still decode. Each
// frame's pyramid is built once and serves both pairs the frame belongs to.
class StackAligner {
public:
    // Fits the pair (the frame added last, this one); the first frame only
    // starts the chain.
    void add(const LumaImage& luma);
    std::size_t frames() const { return alignment_.transforms.size(); }
    // The alignment of the frames added, with every frame's brightness
    // measured on `lumas`: the same frames, in the same order.
    StackAlignment finish(std::span<const LumaImage> lumas) &&;

private:
    StackAlignment alignment_;
    std::vector<Level> previous_;  // the last frame's pyramid, with gradients
    std::vector<Level> spare_;     // the one before, whose buffers the next pyramid takes
};

// Aligns each frame to its predecessor, in order, and measures the brightness.
StackAlignment align_stack(std::span<const LumaImage> lumas);

}  // namespace quorel::align
