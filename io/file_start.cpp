// The checks of a file's first 8 bytes that the header reader and the pixel
// reader share, so that both refuse a file with the same words.
#include "io/file_start.hpp"

#include <fmt/format.h>

namespace quorel::io::detail {

std::expected<FileStart, IoError> read_file_start(FileReader& reader) {
    if (auto r = reader.seek(0); !r) {
        return std::unexpected(r.error());
    }
    std::uint8_t head[8];
    if (auto n = reader.read(head); !n || *n != sizeof head) {
        return std::unexpected(IoError::format("file is too short"));
    }
    FileStart start;
    if (head[0] == 'I' && head[1] == 'I') {
        start.big_endian = false;
    } else if (head[0] == 'M' && head[1] == 'M') {
        start.big_endian = true;
    } else {
        return std::unexpected(IoError::format("missing TIFF byte-order mark"));
    }
    const std::uint32_t magic = read_u16(head + 2, start.big_endian);
    if (magic == 43) {
        return std::unexpected(IoError::unsupported("BigTIFF files are not supported yet"));
    }
    if (magic != 42) {
        return std::unexpected(IoError::format("bad TIFF magic number"));
    }
    const auto length = reader.length();
    if (!length) {
        return std::unexpected(length.error());
    }
    start.length = *length;
    start.first_directory = read_u32(head + 4, start.big_endian);
    // A table laid over the header would be read in place of the offset that
    // leads to it: the decoder, shown the pixel tags there, would follow an
    // offset of its own to a directory that nothing measured.
    if (start.first_directory < sizeof head) {
        return std::unexpected(IoError::format(
            fmt::format("directory overlapping the file header at offset {}", start.first_directory)));
    }
    return start;
}

}  // namespace quorel::io::detail
