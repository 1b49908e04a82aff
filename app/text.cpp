#include "app/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace quorel::app {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at s[0], or 0 when none does.
// The second byte's range excludes overlong forms and surrogates, so each
// maximal invalid part becomes one U+FFFD.
std::size_t valid_sequence(std::string_view s) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= s.size()) {
            return 0;
        }
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b(k) < min || b(k) > max) {
            return 0;
        }
    }
    return len;
}

// Bytes of the invalid part that starts at s[0]: the lead byte and the
// continuation bytes that still fitted before the sequence broke.
std::size_t invalid_part(std::string_view s) {
    const auto c = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 1;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    std::size_t want = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        want = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    }
    while (len < want && len < s.size()) {
        const auto n = static_cast<std::uint8_t>(s[len]);
        const std::uint8_t min = len == 1 ? lo : 0x80;
        const std::uint8_t max = len == 1 ? hi : 0xBF;
        if (n < min || n > max) {
            break;
        }
        ++len;
    }
    return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t ok = valid_sequence(bytes);
        if (ok > 0) {
            out.append(bytes.substr(0, ok));
            bytes.remove_prefix(ok);
        } else {
            out.append(replacement);
            bytes.remove_prefix(invalid_part(bytes));
        }
    }
    return out;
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
