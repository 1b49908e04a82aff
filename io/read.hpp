// Reading a frame: its header (the checks that decide whether Quorel can use
// the file, its directories and metadata) and its pixels as 16-bit RGB.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "io/decode_limits.hpp"
#include "io/error.hpp"
#include "io/ifd.hpp"
#include "io/metadata.hpp"

namespace quorel::io {

struct FrameHeader {
    FrameMetadata metadata;
    TiffDirectories directories;  // values little-endian
    std::uint32_t width = 0;      // ImageWidth, pixels
    std::uint32_t height = 0;     // ImageLength, pixels
    std::uint16_t bits_per_sample = 0;  // 8 or 16, common to all samples
};

// Checks, in order, that the file is a classic TIFF whose first image is RGB,
// 8 or 16 bits, unsigned and chunky; reports the first failing check, or,
// where the file changed while it was read, the change. Each call opens and
// closes its own file.
std::expected<FrameHeader, IoError> read_header(const std::string& path);

// The first image's pixels as full-range 16-bit R, G, B (8-bit samples × 257,
// samples beyond the third dropped), at the size the decoder reports. Each
// call opens, decodes and closes its own file; calls may run concurrently.
// Decoding runs on the worker pool, each task over its own range of rows:
// uncompressed strips are read straight from the file, Deflate strips and
// tiles inflated from it, and other strips and rows of tiles decoded by
// libtiff, the first range on the handle that read the directory and every
// other range on a handle of its own.
std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path);

// The same, decoding into `storage` when it has room for the image (its samples
// are all overwritten), so that a caller reading frame after frame of one size
// allocates and first touches its buffer only once.
std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path,
                                                    std::vector<std::uint16_t> storage);

}  // namespace quorel::io
