#include "app/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "io/ifd.hpp"

namespace quorel::app {

std::string lossy_utf8(std::string_view bytes) {
    return io::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string display(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string file_name(const std::filesystem::path& path) {
    // The last component that names something; empty parts (trailing
    // separators) and "." do not count, as they add nothing to the path.
    std::filesystem::path last;
    for (const auto& part : path) {
        if (part.empty() || part == ".") {
            continue;
        }
        last = part;
    }
    if (last.empty() || last == ".." || last == path.root_path() || last == path.root_directory() ||
        last == path.root_name()) {
        return display(path);
    }
    return display(last);
}

std::string distance_text(double position) {
    if (!(position > 1e-9)) {
        return "\u221E";
    }
    return fmt::format("{:.2f} m", 1.0 / position);
}

std::string focus_source_text(const core::FocusTable& focus) {
    if (!focus.from_metadata || focus.positions.empty()) {
        return "No usable focus distances in the metadata: frames are assumed equally spaced.";
    }
    const double first = focus.positions.front();
    const double last = focus.positions.back();
    // fmax/fmin drop a NaN operand; the larger position is the nearer distance.
    return fmt::format("Focus distances from metadata: {} to {}.",
                       distance_text(std::fmax(first, last)), distance_text(std::fmin(first, last)));
}

}  // namespace quorel::app
