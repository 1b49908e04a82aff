// The pixel reader's guard in front of libtiff: the first directory's
// declared values measured before libtiff reads any, and the entry table it
// is shown, the pixel tags alone.
#include "io/decoder_directory.hpp"

#include <fmt/format.h>

#include "io/decode_limits.hpp"

namespace quorel::io::detail {

std::expected<void, IoError> within_strile_limit(std::uint64_t striles) {
    if (striles * 4 > kMaxDirectoryValueBytes) {
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "{} strip or tile offsets take {} bytes, above the directory value limit of {} bytes (1 MiB)",
            striles, striles * 4, kMaxDirectoryValueBytes)));
    }
    return {};
}

// libtiff reads and keeps every value of the directory it is shown, the pixel
// tags alone; the file's other values it never reads. So the pixel tags'
// values are held to the decoding library's 1 MiB (the strip and tile tables
// counted as libtiff's offsets are), and all the directory's values together
// to the header reader's limit, which the pixel reader refuses as it does.
std::expected<void, IoError> check_directory_cost(const std::vector<DeclaredValue>& values) {
    std::uint64_t total = 0;
    for (const DeclaredValue& v : values) {
        const bool striles = v.tag == 273 || v.tag == 279 || v.tag == 324 || v.tag == 325;
        if (striles) {
            if (auto r = within_strile_limit(v.count); !r) {
                return r;
            }
        } else if (describes_pixels(v.tag) && v.bytes > kMaxDirectoryValueBytes) {
            return std::unexpected(IoError::tiff_refusal(fmt::format(
                "tag {} holds {} bytes, above the directory value limit of {} bytes (1 MiB)", v.tag,
                v.bytes, kMaxDirectoryValueBytes)));
        }
        total += v.bytes > 4 ? v.bytes : 0;
    }
    if (total > kMaxDirectoriesBytes) {
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "the directory's values take {} bytes, above the limit of {} bytes (64 MiB) together",
            total, kMaxDirectoriesBytes)));
    }
    return {};
}

// The tags that say how the first image's pixels are stored and coded: all of
// the directory that the decoder is shown. Camera metadata, which may take
// tens of MiB, is never read by it.
bool describes_pixels(std::uint16_t tag) {
    switch (tag) {
        case 256: case 257: case 258: case 259: case 262: case 266:  // size, depth, coding, colour, bit order
        case 273: case 277: case 278: case 279: case 284:            // strips, samples, planes
        case 317:                                                    // predictor
        case 320:                                                    // palette
        case 322: case 323: case 324: case 325:                      // tiles
        case 338: case 339:                                          // extra samples, sample format
        case 347:                                                    // JPEG tables
        case 512: case 513: case 514: case 515: case 517: case 518:
        case 519: case 520: case 521:                                // old-style JPEG
        case 529: case 530: case 531: case 532:                      // YCbCr coding
        case 32997: case 32998:                                      // image and tile depth
        case 50674:                                                  // LERC parameters
            return true;
        default:
            return false;
    }
}

std::vector<std::uint8_t> pixel_only_table(const std::vector<DeclaredValue>& values, bool big_endian) {
    std::vector<std::uint8_t> table(2);
    std::uint16_t kept = 0;
    for (const DeclaredValue& v : values) {
        if (describes_pixels(v.tag)) {
            table.insert(table.end(), v.entry.begin(), v.entry.end());
            ++kept;
        }
    }
    table[big_endian ? 0 : 1] = static_cast<std::uint8_t>(kept >> 8);
    table[big_endian ? 1 : 0] = static_cast<std::uint8_t>(kept);
    table.resize(table.size() + 4, 0);  // no next directory
    return table;
}

}  // namespace quorel::io::detail
