// The first 8 bytes of a classic TIFF file and its length: what the header
// reader and the pixel reader check before any directory is read.
#pragma once

#include <cstdint>
#include <expected>

#include "io/error.hpp"
#include "io/ifd.hpp"

namespace quorel::io::detail {

// What the first 8 bytes and the file's length say.
struct FileStart {
    bool big_endian = false;
    std::uint32_t first_directory = 0;
    std::uint64_t length = 0;
};

// The byte order, the magic number, the file's length and the first
// directory's offset, checked in this order; the first failure is the result.
std::expected<FileStart, IoError> read_file_start(FileReader& reader);

}  // namespace quorel::io::detail
