// The focus table: the focus position of every frame, in dioptres (1 / metres)
// when the frames' metadata gives usable distances, else the frame index.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorel::core {

struct FocusTable {
    std::vector<double> positions;  // per frame, in stack order
    bool from_metadata = false;     // positions are dioptres, strictly monotonic

    // Positions 0, 1, …, count − 1.
    static FocusTable equal_steps(std::size_t count);
    // Dioptres from per-frame distances in metres, or none unless there are at
    // least two, all present and positive, changing strictly monotonically.
    static std::optional<FocusTable> from_distances(std::span<const std::optional<double>> distances);

    // Focus position at a fractional frame position (held to the stack).
    double position_at(double index) const;
    // Fractional frame position of a focus position (held to the stack).
    double index_at(double position) const;

    friend bool operator==(const FocusTable&, const FocusTable&) = default;
};

}  // namespace quorel::core
