// Focus energy: per frame, a grid on the same g × g blocks as its LumaImage
// that holds how much fine detail each cell shows, coded logarithmically in 16
// bits; the same pass collects the frame's candidate hot and dead pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.hpp"
#include "depth/defects.hpp"

namespace quorel::depth {

struct EnergyMap {
    // Codes c = round(log2(E × 1048576 + 1) × 2048), row by row; c / 2048 is
    // the value the depth stage works with.
    std::vector<std::uint16_t> energy;
    // Candidate hot or dead pixels, full-resolution, in raster order.
    std::vector<Point> candidates;
    // Cells (y × width + x) that confirmed defects make unusable, ascending,
    // without repeats; filled by mark_sensor_defects.
    std::vector<std::uint32_t> defect_cells;
    std::uint32_t width = 0;   // cells (⌊W/g⌋)
    std::uint32_t height = 0;  // cells (⌊H/g⌋)
    std::uint32_t scale = 1;   // g, full-resolution pixels per cell side

    // The bilinearly interpolated code / 2048 at a position in cell units
    // (cell (i, j) centred at (i, j)), clamped to the grid. A map without cells
    // reads 0.
    float sample(double x, double y) const;

    friend bool operator==(const EnergyMap&, const EnergyMap&) = default;
};

// The code of an energy: round(log2(E × 1048576 + 1) × 2048), each step in
// 32-bit floats, halves away from zero, clamped to 0 … 65535.
std::uint16_t energy_code(float energy);

// The frame's energy map for a longest side of max_side cells, with empty
// defect_cells. A frame of width or height 0 gives a map without cells or
// candidates.
EnergyMap focus_energy(const core::RgbImage16& image, std::uint32_t max_side);

}  // namespace quorel::depth
