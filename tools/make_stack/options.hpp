// The generator's settings and their command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorel::make_stack {

enum class Compression { None, Lzw, Deflate };
// Where the frames carry their focus distance: the XMP packet's
// ApproximateFocusDistance, the Exif SubjectDistance, or nowhere.
enum class DistanceTag { Xmp, Exif, None };
// Which end of the focus range the first frame is focused on.
enum class FocusOrder { NearFirst, FarFirst };

struct StackOptions {
    std::uint32_t width = 2400;   // pixels
    std::uint32_t height = 1600;  // pixels
    std::uint32_t frames = 12;
    std::uint16_t bits = 16;  // 8 or 16 per sample
    Compression compression = Compression::Deflate;
    DistanceTag distances = DistanceTag::Xmp;
    FocusOrder order = FocusOrder::NearFirst;
    std::uint64_t seed = 1;
    double breathing = 0.012;  // magnification of the last frame over the first, less 1
    std::uint32_t defects = 12;  // hot and dead sensor pixels
    double drift = 3.0;          // camera drift, pixels per frame
    double wobble = 0.01;        // largest exposure deviation, a fraction
    double noise = 1.0;          // sensor noise, a multiple of the default
    double near = 0.3;           // nearest focus distance, metres
    double far = 1.5;            // farthest focus distance, metres
    double blur = 0.0012;        // blur radius per frame step of defocus, a fraction of the longer side
    std::filesystem::path output;
};

// Reads `--name value` pairs (the arguments after the program name); --out is required.
std::expected<StackOptions, std::string> parse_options(std::span<const std::string_view> args);

// The command line's help text.
std::string usage();

}  // namespace quorel::make_stack
