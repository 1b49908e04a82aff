/*
 * Parses make_stack's command line into a StackOptions. Arguments are read as name and value pairs
 * and applied in turn to a default-constructed StackOptions, so a repeated option keeps its last
 * value. The finished set is then checked for required fields and ranges. Each failure returns a
 * message naming the option instead of throwing. usage() prints the text shown on a bad command
 * line or on --help.
 */
#include "tools/make_stack/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorel::make_stack {
namespace {

// The whole text must be consumed, so "12px" and the empty string are rejected, and so is a value
// out of T's range. For unsigned T, from_chars takes no minus sign, so "-1" fails. For floating T,
// from_chars accepts "inf" and "nan", which the finiteness test then refuses.
template <class T>
std::expected<T, std::string> number(std::string_view name, std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("{}: \"{}\" is not a number", name, text));
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            return std::unexpected(fmt::format("{}: \"{}\" is not a finite number", name, text));
        }
    }
    return value;
}

// Tries "x" first, then the two-byte UTF-8 "×", skipping separator.size() bytes past the match.
// "2400x1600" gives 2400 by 1600. If the halves around an "x" fail to parse, the loop stops
// without trying "×", and the parse errors are replaced by one WIDTHxHEIGHT message.
std::expected<void, std::string> parse_size(std::string_view text, StackOptions& o) {
    for (std::string_view separator : {"x", "×"}) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            continue;
        }
        auto w = number<std::uint32_t>("--size", text.substr(0, at));
        auto h = number<std::uint32_t>("--size", text.substr(at + separator.size()));
        if (!w || !h) {
            break;
        }
        o.width = *w;
        o.height = *h;
        return {};
    }
    return std::unexpected(fmt::format("--size: \"{}\" is not WIDTHxHEIGHT", text));
}

// Names are matched exactly and case-sensitively. Any name not listed, including one without the
// leading dashes, ends in "unknown option".
std::expected<void, std::string> apply(std::string_view name, std::string_view value, StackOptions& o) {
    // The target type is taken from the field itself, so each numeric option parses as its field's
    // type, whether integer or floating.
    const auto set = [&](auto& field) -> std::expected<void, std::string> {
        auto parsed = number<std::remove_reference_t<decltype(field)>>(name, value);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        field = *parsed;
        return {};
    };
    if (name == "--size") return parse_size(value, o);
    if (name == "--frames") return set(o.frames);
    if (name == "--bits") return set(o.bits);
    if (name == "--seed") return set(o.seed);
    if (name == "--breathing") return set(o.breathing);
    if (name == "--defects") return set(o.defects);
    if (name == "--drift") return set(o.drift);
    if (name == "--wobble") return set(o.wobble);
    if (name == "--noise") return set(o.noise);
    if (name == "--near") return set(o.near);
    if (name == "--far") return set(o.far);
    if (name == "--blur") return set(o.blur);
    // The value is taken verbatim as a path; nothing here checks that it exists.
    if (name == "--out") {
        o.output = std::filesystem::path(value);
        return {};
    }
    if (name == "--compression") {
        if (value == "none") o.compression = Compression::None;
        else if (value == "lzw") o.compression = Compression::Lzw;
        else if (value == "deflate") o.compression = Compression::Deflate;
        else return std::unexpected(fmt::format("--compression: \"{}\" is not none, lzw or deflate", value));
        return {};
    }
    if (name == "--metadata") {
        if (value == "xmp") o.distances = DistanceTag::Xmp;
        else if (value == "exif") o.distances = DistanceTag::Exif;
        else if (value == "none") o.distances = DistanceTag::None;
        else return std::unexpected(fmt::format("--metadata: \"{}\" is not xmp, exif or none", value));
        return {};
    }
    if (name == "--order") {
        if (value == "near-first") o.order = FocusOrder::NearFirst;
        else if (value == "far-first") o.order = FocusOrder::FarFirst;
        else return std::unexpected(fmt::format("--order: \"{}\" is not near-first or far-first", value));
        return {};
    }
    return std::unexpected(fmt::format("unknown option {}", name));
}

// Checks run in order and stop at the first failure, so only one problem is reported per run.
std::expected<void, std::string> check(const StackOptions& o) {
    // Empty when --out was never given, or was given an empty value.
    if (o.output.empty()) return std::unexpected("--out is required");
    // Sensor defects keep four pixels from every edge and six from each other.
    if (o.width < 16 || o.height < 16) return std::unexpected("--size: each side must be at least 16 pixels");
    if (o.frames < 2) return std::unexpected("--frames: a stack needs at least two frames");
    if (o.bits != 8 && o.bits != 16) return std::unexpected("--bits: 8 or 16");
    // far must be strictly greater than near, so --near 0.3 --far 0.3 fails. --breathing is an
    // open interval, and --blur is closed at both ends.
    if (!(o.near > 0.0) || !(o.far > o.near)) return std::unexpected("--near and --far: 0 < near < far");
    if (!(o.breathing > -0.5 && o.breathing < 0.5)) return std::unexpected("--breathing: between -0.5 and 0.5");
    if (!(o.wobble >= 0.0 && o.wobble < 0.5)) return std::unexpected("--wobble: between 0 and 0.5");
    if (!(o.noise >= 0.0)) return std::unexpected("--noise: at least 0");
    if (!(o.drift >= 0.0)) return std::unexpected("--drift: at least 0");
    if (!(o.blur >= 0.0 && o.blur <= 0.05)) return std::unexpected("--blur: between 0 and 0.05");
    return {};
}

}  // namespace

// Steps two arguments at a time, so an odd count leaves a name without a value: "--out dir
// --frames" gives "--frames needs a value". A value is never read as a name, so "--out --frames"
// sets the output to "--frames". Parsing stops at the first bad pair.
std::expected<StackOptions, std::string> parse_options(std::span<const std::string_view> args) {
    StackOptions options;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 == args.size()) {
            return std::unexpected(fmt::format("{} needs a value", args[i]));
        }
        if (auto applied = apply(args[i], args[i + 1], options); !applied) {
            return std::unexpected(applied.error());
        }
    }
    if (auto checked = check(options); !checked) {
        return std::unexpected(checked.error());
    }
    return options;
}

// The listed defaults are text only; parsing and checking do not read them.
std::string usage() {
    return "usage: make_stack --out FOLDER [options]\n"
           "Writes a synthetic focus stack to FOLDER/stack/ and its ground truth beside it:\n"
           "  FOLDER/truth.json        frames, focus distances, scales, drift, gains, defects\n"
           "  FOLDER/depth.tif         true depth, 32-bit float, fractional frame index per pixel,\n"
           "                           framed like the most magnified frame\n"
           "  FOLDER/depth.f32         the same values, raw little-endian floats, row by row\n"
           "  FOLDER/all_in_focus.tif  the sharp scene, 16-bit, framed like the most magnified frame\n"
           "options (default):\n"
           "  --size WxH             frame size in pixels (2400x1600)\n"
           "  --frames N             number of frames (12)\n"
           "  --bits 8|16            bits per sample (16)\n"
           "  --compression none|lzw|deflate   (deflate)\n"
           "  --metadata xmp|exif|none         where the focus distance is written (xmp)\n"
           "  --order near-first|far-first     focus order of the frames (near-first)\n"
           "  --seed N               the scene and every random choice (1)\n"
           "  --breathing B          last frame's magnification over the first, less 1 (0.012)\n"
           "  --defects N            hot and dead sensor pixels (12)\n"
           "  --drift PX             camera drift per frame, pixels (3)\n"
           "  --wobble W             largest exposure deviation, a fraction (0.01)\n"
           "  --noise K              sensor noise, a multiple of the default (1)\n"
           "  --near M, --far M      focus range, metres (0.3, 1.5)\n"
           "  --blur F               blur radius per frame of defocus, fraction of the longer side (0.0012)\n";
}

}  // namespace quorel::make_stack
