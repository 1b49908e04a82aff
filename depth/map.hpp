// Depth maps: for every cell of the analysis grid (frame 0's energy grid) the
// cell's focus curve (its focus energy in every frame, read through the
// frame's similarity), the curve's peak with a sub-frame position and how far
// that peak can be trusted; the raw result is refined twice, plain and with
// the preference for the nearer surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/depth.hpp"
#include "core/transform.hpp"
#include "depth/energy.hpp"
#include "depth/refine.hpp"

namespace quorel::depth {

// The stack's two maps on the analysis grid; both carry the same confidences.
struct DepthMaps {
    core::DepthMap favoured;  // nearer surface preferred at depth steps ("Sharp outlines" on)
    core::DepthMap plain;     // "Sharp outlines" off
};

// The peak of one focus curve. Curve units are log2 of focus energy.
struct Peak {
    float position = 0.0f;  // fractional frame index: peak frame ± at most 0.5
    float contrast = 0.0f;  // how far the peak rises above the curve
    float noise = 0.0f;     // robust frame-to-frame noise; +∞ below three frames
    float width = 0.0f;     // frames, a whole number of at least 1

    // 0 below a contrast of 0.3; else 0 at 4 noise units rising to 1 at 12.
    float confidence() const;
};

// Working space of focus_peak, kept by the caller so that no cell allocates;
// values are held as TotalOrder keys.
struct PeakScratch {
    std::vector<std::int32_t> differences;
    std::vector<std::int32_t> ordered;
};

// Fills curve[i] (one entry per frame) with frame i's focus energy at the
// output-normalised point (x, y). Frames whose sample touches a defect cell
// are interpolated from the curve's other entries; when every frame does, all
// are sampled regardless of defects.
void focus_curve(std::span<const EnergyMap> energies,
                 std::span<const core::Similarity> similarities, double x, double y,
                 std::span<float> curve);

// The focus curves of every cell of row y of the analysis grid (frame 0's
// energy grid), cell after cell, one entry per frame each: at every cell's
// centre, what focus_curve gives there. curves holds width × frames entries.
void row_curves(std::span<const EnergyMap> energies,
                std::span<const core::Similarity> similarities, std::uint32_t y,
                std::span<float> curves);

// The peak of a curve of at least one value.
Peak focus_peak(std::span<const float> curve, PeakScratch& scratch);
Peak focus_peak(std::span<const float> curve);

// Lowers, in place, the confidence of cells whose peak is wider than three
// times the median width of the confident cells, to 0 at twice that.
void distrust_wide_peaks(std::span<float> confidence, std::span<const float> widths);

// The stack's two depth maps. One energy map (defect cells marked) and one
// similarity (output-normalised into the frame's coordinates) per frame;
// near_first: lower frame indices are nearer the camera. A grid without
// cells yields 1 × 1 maps at frame 0 with confidence 0.
DepthMaps depth_map(std::span<const EnergyMap> energies,
                    std::span<const core::Similarity> similarities, bool near_first,
                    const Guide& guide);

}  // namespace quorel::depth
