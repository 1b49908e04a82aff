#include "core/selection.hpp"

#include <algorithm>
#include <cmath>

namespace quorel::core {

BlendPair blend_pair(double index, std::size_t count) {
    const std::size_t last = count == 0 ? 0 : count - 1;
    // Written so that a NaN position lands on frame 0 instead of an undefined cast.
    const double i = index > 0.0 ? std::min(index, static_cast<double>(last)) : 0.0;
    const auto f = static_cast<std::size_t>(std::floor(i));
    const std::size_t lower = std::min(f, last);
    const float weight = f < last ? static_cast<float>(i - static_cast<double>(lower)) : 0.0f;
    return {lower, std::min(lower + 1, last), weight};
}

double selection_index(double index, bool limited, double target, double range,
                       std::size_t count) {
    double x = index;
    if (limited && range > 0.0) {
        // Below the band gives its lower end, above it the upper end.
        x = target < index - range ? index - range : (target > index + range ? index + range : target);
    }
    const double last = count == 0 ? 0.0 : static_cast<double>(count - 1);
    // Raised first, then lowered: the order decides what an empty stack gives.
    x = std::max(x, 0.0);
    return std::min(x, last);
}

}  // namespace quorel::core
