/*
 * Turns a frame's main, Exif and GPS directories into FrameMetadata. Focus distance comes first
 * from the XMP text (tag 700): each occurrence of the focus key is tried in turn, as an attribute
 * or as element text, until one gives a positive finite value or +∞. Failing that, it comes from
 * the Exif rational at tag 37382. The ICC profile is fingerprinted from its bytes and length. The
 * camera texts and capture times are read as ASCII, and empty ones are dropped.
 */
#include "io/metadata.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

namespace quorel::io {
namespace {

constexpr std::string_view kFocusKey = "ApproximateFocusDistance";
constexpr std::string_view kSpace = " \t\n\v\f\r";
// The largest 32-bit value, the same one that exif_subject_distance reads as infinity; an XMP
// numerator at or above it also gives +∞.
constexpr double kInfiniteNumerator = 4294967295.0;

// Text that is empty or all whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// A decimal number in full: optional sign, digits with an optional point,
// optional exponent, or inf / infinity / nan in any letter case.
std::optional<double> parse_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A second sign is refused, as in "--5", and so is any text with "(", x or p in it; these
    // forms never reach from_chars.
    if (s.empty() || s.front() == '+' || s.front() == '-' ||
        s.find_first_of("(xXpP") != std::string_view::npos) {
        return std::nullopt;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                           std::chars_format::general);
    // Trailing characters refuse the whole text, so "1.5m" gives none.
    if (end != s.data() + s.size()) {
        return std::nullopt;
    }
    // On out of range, from_chars leaves v untouched, so v is set here: "1e-400" becomes 0 and
    // "1e400" becomes +∞.
    if (ec == std::errc::result_out_of_range) {
        // Out of range saturates like an ordinary decimal parse: to ∞ or to 0.
        const bool small = s.find_first_of("eE") != std::string_view::npos &&
                           s[s.find_first_of("eE") + 1] == '-';
        v = small ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// The candidate of one occurrence, or none when the text after the key is
// neither an attribute (="…") nor an element (>…<).
std::optional<std::string_view> candidate(std::string_view rest) {
    // With no closing quote or '<', the candidate runs to the end of the text.
    if (rest.starts_with("=\"")) {
        rest.remove_prefix(2);
        return rest.substr(0, rest.find('"'));
    }
    if (rest.starts_with(">")) {
        rest.remove_prefix(1);
        return rest.substr(0, rest.find('<'));
    }
    return std::nullopt;
}

// Ends the search on a finite positive value or +∞.
std::optional<double> distance_from(std::string_view text) {
    text = trim(text);
    // "3/2" gives 1.5, "4294967295/1" gives +∞, and "1/0" gives none, as does a quotient that is
    // not finite and positive.
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto num = parse_number(trim(text.substr(0, slash)));
        const auto den = parse_number(trim(text.substr(slash + 1)));
        if (!num || !den || *den == 0.0) {
            return std::nullopt;
        }
        if (*num >= kInfiniteNumerator) {
            return std::numeric_limits<double>::infinity();
        }
        const double v = *num / *den;
        return std::isfinite(v) && v > 0.0 ? std::optional(v) : std::nullopt;
    }
    // Zero, negative values, NaN and -∞ are refused; "inf" is accepted as +∞.
    const auto v = parse_number(text);
    return v && std::isfinite(*v) && *v > 0.0 ? v : std::nullopt;
}

std::optional<double> xmp_focus_distance(const Entry& xmp) {
    const std::string text = utf8_lossy(xmp.value);
    std::string_view rest = text;
    // After each occurrence the search goes on past the key, so a malformed first occurrence does
    // not hide a later valid one.
    for (auto at = rest.find(kFocusKey); at != std::string_view::npos; at = rest.find(kFocusKey)) {
        rest.remove_prefix(at + kFocusKey.size());
        if (const auto c = candidate(rest)) {
            if (const auto d = distance_from(*c)) {
                return d;
            }
        }
    }
    return std::nullopt;
}

std::optional<double> exif_subject_distance(const Directory& exif) {
    const Entry* e = exif.find(37382);
    // Only a RATIONAL (type 5) with at least one full numerator/denominator pair; both halves are
    // little-endian, as Entry keeps them.
    if (e == nullptr || e->field_type != 5 || e->value.size() < 8) {
        return std::nullopt;
    }
    auto u32 = [&](std::size_t at) {
        return std::uint32_t{e->value[at]} | std::uint32_t{e->value[at + 1]} << 8 |
               std::uint32_t{e->value[at + 2]} << 16 | std::uint32_t{e->value[at + 3]} << 24;
    };
    const std::uint32_t num = u32(0);
    const std::uint32_t den = u32(4);
    if (num == 0xFFFFFFFFu) {
        return std::numeric_limits<double>::infinity();
    }
    // A zero numerator or zero denominator gives none, not a distance of 0 or a division by zero.
    if (num == 0 || den == 0) {
        return std::nullopt;
    }
    return static_cast<double>(num) / static_cast<double>(den);
}

std::optional<std::string> text_of(const Directory& dir, std::uint16_t tag) {
    const Entry* e = dir.find(tag);
    if (e == nullptr) {
        return std::nullopt;
    }
    // as_ascii gives none for a non-ASCII entry; an empty result is dropped too, so no text field
    // is present but empty.
    auto text = e->as_ascii();
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::uint64_t icc_fingerprint(std::span<const std::uint8_t> profile) {
    const std::string_view bytes(reinterpret_cast<const char*>(profile.data()), profile.size());
    // std::hash may differ between processes, which is why fingerprints are only comparable within
    // one process.
    std::uint64_t h = std::hash<std::string_view>{}(bytes);
    // Fold in the length so that the value names both, then mix (splitmix64).
    h ^= static_cast<std::uint64_t>(profile.size()) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

std::optional<std::span<const std::uint8_t>> SourceMetadata::icc_profile() const {
    const Entry* e = main_.find(34675);
    if (e == nullptr) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(e->value);
}

FrameMetadata FrameMetadata::from_directories(const TiffDirectories& dirs) {
    FrameMetadata m;
    if (const Entry* xmp = dirs.main.find(700)) {
        m.focus_distance = xmp_focus_distance(*xmp);
    }
    if (!m.focus_distance && dirs.exif) {
        m.focus_distance = exif_subject_distance(*dirs.exif);
    }
    if (const auto icc = SourceMetadata(dirs.main).icc_profile()) {
        m.icc_hash = icc_fingerprint(*icc);
    }
    m.make = text_of(dirs.main, 271);
    m.model = text_of(dirs.main, 272);
    m.software = text_of(dirs.main, 305);
    if (dirs.exif) {
        m.date_time_original = text_of(*dirs.exif, 36867);
        if (auto sub = text_of(*dirs.exif, 37521)) {
            const std::string_view trimmed = trim(*sub);
            // Sub-seconds that are all whitespace leave the field absent.
            if (!trimmed.empty()) {
                m.sub_sec_time_original = std::string(trimmed);
            }
        }
    }
    return m;
}

bool FrameMetadata::is_quorel_result() const {
    // The size test comes before index 7 is read: "Quorel 2" passes, while "Quorel x" and "Quorel
    // " fail.
    return software && software->size() > 7 && software->starts_with("Quorel ") &&
           (*software)[7] >= '0' && (*software)[7] <= '9';
}

std::optional<std::string> FrameMetadata::capture_key() const {
    if (!date_time_original) {
        return std::nullopt;
    }
    std::string sub = sub_sec_time_original.value_or("");
    // "5" becomes "500000000", an absent value becomes nine zeros, and anything longer than nine
    // characters is kept as it is.
    if (sub.size() < 9) {
        sub.append(9 - sub.size(), '0');
    }
    return *date_time_original + "." + sub;
}

}  // namespace quorel::io
