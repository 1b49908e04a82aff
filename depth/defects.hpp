// Sensor defects: a candidate hot or dead pixel of one frame is confirmed when
// the scene has moved well away under it in the neighbouring frames and they
// still show a candidate at the same sensor position. Confirmed pixels are
// repaired in the exported frames and their cells left out of the depth maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/image.hpp"
#include "core/transform.hpp"

namespace quorel::depth {

struct EnergyMap;

// A full-resolution pixel.
struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct SensorDefects {
    // Per frame, in frame order: the pixels to repair, sorted by y, then x,
    // without repeats.
    std::vector<std::vector<Point>> frames;

    // Replaces every listed pixel of the frame and its 3 × 3 neighbours by the
    // mean of the good pixels of its 7 × 7 window (computed from the unrepaired
    // image). An index past the lists leaves the image untouched.
    void repair(std::size_t frame, core::RgbImage16& image) const;

    // The length of the longest list, 0 without frames.
    std::size_t most_in_a_frame() const;

    friend bool operator==(const SensorDefects&, const SensorDefects&) = default;
};

// The candidates of one frame confirmed against up to 16 neighbouring frames,
// in the order of its candidate list. similarities[f] maps the reference
// frame's normalised coordinates into frame f's; width × height is the
// full-resolution frame size.
std::vector<Point> fixed_defects(std::span<const EnergyMap> energies,
                                 std::span<const core::Similarity> similarities, std::size_t frame,
                                 std::uint32_t width, std::uint32_t height);

// Confirms every frame's candidates, lists for each frame the defects confirmed
// within 16 frames of it, and fills every map's defect_cells with the cells
// those pixels spoil. One map and one similarity per frame.
SensorDefects mark_sensor_defects(std::span<EnergyMap> energies,
                                  std::span<const core::Similarity> similarities,
                                  std::uint32_t width, std::uint32_t height);

}  // namespace quorel::depth
