// What libtiff is shown of a frame's first directory: its values measured
// against the decoder's limits before libtiff reads any, and a view of it that
// holds the tags describing the pixels only.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "io/error.hpp"
#include "io/ifd.hpp"

namespace quorel::io::detail {

// Refuses a strip or tile table longer than the 1 MiB that one value the
// decoder loads may take, counted as libtiff's 32-bit offsets are.
std::expected<void, IoError> within_strile_limit(std::uint64_t striles);

// The values' cost as libtiff would bear it; fails on the first over a limit.
std::expected<void, IoError> check_directory_cost(const std::vector<DeclaredValue>& values);

// Whether the tag says how the first image's pixels are stored and coded.
bool describes_pixels(std::uint16_t tag);

// The entry table that libtiff is shown in place of the file's own: the
// entries of the pixel tags, unchanged and in file order, their count in the
// file's byte order before them and no next directory after them. It is no
// longer than the file's, so it fits where the file's stood.
std::vector<std::uint8_t> pixel_only_table(const std::vector<DeclaredValue>& values, bool big_endian);

}  // namespace quorel::io::detail
