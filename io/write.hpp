// The TIFF writer: one 16-bit RGB image as a little-endian classic TIFF, in
// Deflate-compressed strips with horizontal differencing, carrying over the
// descriptive tags, colour profile and Exif and GPS directories of a source
// frame. It writes a partial file beside the target, flushes it to the device
// and renames it over the target; on any failure the target is untouched.
// The partial file is created new under a fresh name (".quorel-partial-"
// and six letters or digits), so it never goes through a link planted in
// the folder, two writers to one target never share it, and its name fits
// wherever the target's does. It is private while it is written, then takes
// an existing target's permissions, ACL included, and group (or, where the
// group cannot be kept, loses what the group was granted), so replacing a file
// never opens it to more readers; a new target gets what a new file gets in
// its folder, the folder's default ACL included. A target that is neither a
// regular file nor a symbolic link is refused before anything is written, and
// left as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "io/error.hpp"
#include "io/ifd.hpp"

namespace quorel::io {

struct WriteOptions {
    std::string software = "Quorel 1.0.0";  // the Software tag (305)
    bool deflate = true;  // zlib-wrapped Deflate with the predictor; clear: raw strips

    // ("Quorel 1.0.0", deflate set): what the export uses.
    static WriteOptions defaults() { return {}; }
};

// Rows per strip: at most 1 MiB of raw rows (6 × width bytes each), at least
// one row, at most the image's height.
std::uint32_t rows_per_strip(std::uint32_t width, std::uint32_t height);

// One strip's raw rows [first_row, first_row + rows) as 16-bit little-endian
// samples, horizontally differenced, in one zlib stream at level 5.
std::expected<std::vector<std::uint8_t>, IoError> compress_strip(const core::RgbImage16& image,
                                                                 std::uint32_t first_row,
                                                                 std::uint32_t rows);

std::expected<void, IoError> write_rgb16(const std::filesystem::path& path,
                                         const core::RgbImage16& image,
                                         const std::optional<TiffDirectories>& source,
                                         const WriteOptions& options);

// A number drawn uniformly from [0, n): each letter of the partial file's name.
using NameDraw = std::function<std::uint32_t(std::uint32_t n)>;

// write_rgb16 with the partial file's name drawn by `draw`, so that a test
// knows where the writer will create it; the writer above draws at random.
std::expected<void, IoError> write_rgb16(const std::filesystem::path& path,
                                         const core::RgbImage16& image,
                                         const std::optional<TiffDirectories>& source,
                                         const WriteOptions& options, const NameDraw& draw);

}  // namespace quorel::io
