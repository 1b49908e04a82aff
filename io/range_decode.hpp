// Decoding a frame's first image into one buffer, rows top to bottom, on the
// worker pool: uncompressed strips read straight from the file in ranges of
// rows, Deflate strips and rows of tiles inflated here in contiguous ranges,
// other ones decoded by libtiff in contiguous ranges, each range but the
// first on a handle of its own. The ranges' buffers together stay within the
// intermediate limit; a single stream larger than that, which the file holds,
// is read by one range alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <tiffio.h>

#include "io/error.hpp"
#include "io/source.hpp"
#include "io/tiff_file.hpp"

namespace quorel::io::detail {

// The image as a handle reports it: its size, its samples per pixel, their
// bits, format and planes, and the bytes of one decoded row.
struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t spp = 0;
    std::uint16_t bits = 0;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint64_t row_bytes = 0;

    bool operator==(const Layout&) const = default;
};

// The layout of the handle's image; none without a width or a height.
std::optional<Layout> layout_of(TIFF* t);

// Decodes the whole first image, rows top to bottom, into `out` (exactly
// height × row_bytes bytes). Uncompressed strips are read in row ranges over
// the worker pool; other chunks are shared out in contiguous ranges, and
// since libtiff handles are not thread-safe, every range but the first that
// libtiff decodes opens a handle of its own on the same source, which must
// describe the same image.
std::expected<void, IoError> decode(const Source& source, const std::string& path,
                                    const TiffFile& file, const Layout& l, std::uint8_t* out);

}  // namespace quorel::io::detail
