/*
 * Builds focus tables either as equal frame steps or from metadata distances turned into dioptres,
 * and converts between fractional frame positions and focus positions. position_at interpolates
 * between neighbouring frames. index_at inverts it by binary search over the monotonic dioptres,
 * or by plain clamping when positions are frame indices.
 */
#include "core/focus.hpp"

#include <algorithm>
#include <cmath>

namespace quorel::core {

FocusTable FocusTable::equal_steps(std::size_t count) {
    FocusTable table;
    table.positions.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        table.positions[k] = static_cast<double>(k);
    }
    return table;
}

std::optional<FocusTable> FocusTable::from_distances(
    std::span<const std::optional<double>> distances) {
    // Fewer than two frames give no table, since a direction is needed to search in.
    if (distances.size() < 2) {
        return std::nullopt;
    }
    FocusTable table;
    table.from_metadata = true;
    table.positions.reserve(distances.size());
    for (const auto& d : distances) {
        // Written as !(d > 0) so that NaN fails too; 1 / +inf gives 0 dioptres.
        if (!d || !(*d > 0.0)) {
            return std::nullopt;
        }
        table.positions.push_back(1.0 / *d);
    }
    const auto& p = table.positions;
    // Equal neighbours fail both tests, so repeated distances reject the table and index_at never
    // divides by zero.
    const bool increasing =
        std::adjacent_find(p.begin(), p.end(), [](double l, double r) { return !(l < r); }) == p.end();
    const bool decreasing =
        std::adjacent_find(p.begin(), p.end(), [](double l, double r) { return !(l > r); }) == p.end();
    if (!increasing && !decreasing) {
        return std::nullopt;
    }
    return table;
}

double FocusTable::position_at(double index) const {
    const std::size_t n = positions.size();
    if (n == 0) {
        return 0.0;
    }
    // With n = 4, an index of 5.2 clamps to 3.
    double i = std::isnan(index) ? 0.0 : std::clamp(index, 0.0, static_cast<double>(n - 1));
    if (n == 1) {
        return positions[0];
    }
    // k stops at n − 2 so that k + 1 stays in range; index 3 with n = 4 gives k = 2 and t = 1,
    // which is the last position.
    const std::size_t k = std::min(static_cast<std::size_t>(std::floor(i)), n - 2);
    const double t = i - static_cast<double>(k);
    return t * positions[k + 1] + (1.0 - t) * positions[k];
}

double FocusTable::index_at(double p) const {
    const std::size_t n = positions.size();
    if (n < 2) {
        return 0.0;
    }
    if (std::isnan(p)) {
        return 0.0;
    }
    // Equal-step positions equal their indices, so clamping is the inverse.
    if (!from_metadata) {
        return std::min(std::max(p, 0.0), static_cast<double>(n - 1));
    }
    const bool ascending = positions[n - 1] > positions[0];
    // Count the leading positions already passed; an exact hit counts as passed,
    // so it lands on that frame.
    const auto passed = ascending
        ? std::upper_bound(positions.begin(), positions.end(), p) - positions.begin()
        : std::upper_bound(positions.begin(), positions.end(), p, std::greater<double>()) -
              positions.begin();
    const auto k = static_cast<std::size_t>(passed);
    // Before the first position the result holds at frame 0, and past the last at n − 1.
    if (k == 0) {
        return 0.0;
    }
    if (k == n) {
        return static_cast<double>(n - 1);
    }
    // For positions 0.5, 1.0, 2.0 and p = 1.5, passed is 2, so (1.5 − 1.0) / (2.0 − 1.0) + 1 =
    // 1.5.
    return (p - positions[k - 1]) / (positions[k] - positions[k - 1]) + static_cast<double>(k - 1);
}

}  // namespace quorel::core
