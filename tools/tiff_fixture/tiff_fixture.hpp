// Test TIFF files made by code: every layout libtiff writes (RGB or RGBA, 8 or
// 16 bits, either byte order, strips or tiles, the common compressions and the
// horizontal predictor), optional metadata (XMP, ICC, camera texts, Exif and GPS
// sub-directories) and the kinds Quorel refuses (grey, palette, planar, float,
// signed, 32-bit, BigTIFF). A test and tool library, not part of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/image.hpp"

namespace quorel::fixture {

enum class Compression { None, Lzw, Deflate, PackBits, Jpeg };
enum class Colour { Rgb, Grey, Palette };
enum class SampleFormat { Unsigned, Signed, Float };

// One entry of an Exif or GPS sub-directory. `value` holds the elements in
// little-endian order; in a big-endian file each element is written reversed
// (RATIONALs per 32-bit half), as a camera would.
struct Field {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;

    static Field ascii(std::uint16_t tag, const std::string& text);
    static Field rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
    static Field shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values);
    static Field longs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
    static Field undefined(std::uint16_t tag, const std::vector<std::uint8_t>& bytes);
};

// Tags of the Exif sub-directory that tests and the synthetic stacks use.
inline constexpr std::uint16_t kExposureTime = 33434;
inline constexpr std::uint16_t kDateTimeOriginal = 36867;
inline constexpr std::uint16_t kSubjectDistance = 37382;
inline constexpr std::uint16_t kSubSecTimeOriginal = 37521;
inline constexpr std::uint16_t kPixelXDimension = 40962;
inline constexpr std::uint16_t kPixelYDimension = 40963;

struct Options {
    std::uint16_t bits = 16;  // 8, 16 or 32 bits per sample
    Colour colour = Colour::Rgb;
    SampleFormat format = SampleFormat::Unsigned;
    bool planar = false;       // separate planes instead of interleaved samples
    bool big_endian = false;   // "MM" instead of "II"
    bool bigtiff = false;
    std::uint32_t rows_per_strip = 0;  // 0: libtiff's default strip size
    std::uint32_t tile_size = 0;       // square tiles of this side (a multiple of 16); 0: strips
    Compression compression = Compression::None;
    bool predictor = false;  // horizontal differencing (LZW and Deflate)

    std::optional<std::string> xmp;  // the XMP packet, stored without a trailing NUL
    std::optional<std::vector<std::uint8_t>> icc;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> software;
    std::optional<std::string> description;
    std::optional<std::uint16_t> orientation;
    std::optional<float> resolution;  // pixels per inch, X and Y alike
    std::vector<Field> exif;  // non-empty: an Exif sub-directory with these entries
    std::vector<Field> gps;   // non-empty: a GPS sub-directory with these entries
};

// Interleaved samples, `channels` per pixel (1 for grey or palette indices, 3
// for RGB, 4 for RGBA, more for further extra samples). Each value is stored at
// the file's depth: 8-bit files keep its low byte, 32-bit ones the value × 65537
// (unsigned) or the value / 65535 (float).
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t channels = 3;
    std::vector<std::uint16_t> samples;

    static Pixels from(const core::RgbImage16& image);
    static Pixels from(const core::RgbImage8& image);
};

// Writes `pixels` as the only image of a new TIFF file at `path`; the error
// names what libtiff or the file system refused.
std::expected<void, std::string> write(const std::string& path, const Pixels& pixels,
                                       const Options& options);

// A little-endian 16-bit RGB file of width × height pixels in Deflate tiles
// of tile × tile pixels, every tile an empty stream: a file of a few hundred
// bytes that declares tiles of any size, written byte by byte since libtiff
// would allocate the tile to write it.
std::expected<void, std::string> write_declared_tiles(const std::string& path, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t tile);

// A little-endian 16-bit RGBA PackBits file of 1262 bytes declaring 2^31 ×
// 2^31 pixels in 8 strips of 2^28 rows, each strip 66 runs of 128 zero
// bytes: its decoded size, 2^65 bytes, wraps to 0 in 64 bits, and so do the
// strips' offsets in the decoded buffer.
std::expected<void, std::string> write_wrapping_size(const std::string& path);

// An XMP packet holding the focus distance as a crs/exif attribute,
// ApproximateFocusDistance="{numerator}/{denominator}".
std::string xmp_focus_distance(std::uint32_t numerator, std::uint32_t denominator);

}  // namespace quorel::fixture
