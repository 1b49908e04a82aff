// libdeflate inflates a chunk held whole in one call, and is the faster; but
// it stops short of the chunk's end when the stream runs on past it, and
// leaves that piece unwritten. Every stream it does not inflate to the exact
// size, and every stream too large to be held whole, goes through zlib,
// which writes up to the last byte that fits and can be asked for more.
#include "io/inflate.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <zlib.h>

namespace quorel::io::detail {

struct ChunkInflater::Streams {
    libdeflate_decompressor* whole = nullptr;
    z_stream z{};
    bool z_ready = false;

    ~Streams() {
        if (whole != nullptr) {
            libdeflate_free_decompressor(whole);
        }
        if (z_ready) {
            inflateEnd(&z);
        }
    }
};

ChunkInflater::ChunkInflater(std::uint64_t budget)
    : budget_(budget), streams_(std::make_unique<Streams>()) {}

ChunkInflater::~ChunkInflater() = default;

namespace {

bool read_exactly(const Source& source, std::uint64_t offset, std::uint8_t* to, std::uint64_t size,
                  bool reverse_bits) {
    const std::int64_t got = source.read_at(offset, to, size);
    if (got < 0 || static_cast<std::uint64_t>(got) != size) {
        return false;
    }
    if (reverse_bits) {
        TIFFReverseBits(to, static_cast<tmsize_t>(size));
    }
    return true;
}

}  // namespace

std::expected<void, std::string> ChunkInflater::inflate(const Source& source, std::uint64_t offset,
                                                        std::uint64_t count, bool reverse_bits,
                                                        std::uint8_t* to, std::uint64_t size) {
    const bool whole = count <= budget_;
    const std::uint64_t held = whole ? count : std::min(count, kInflateWindowBytes);
    held_.resize(held);
    if (whole) {
        if (!read_exactly(source, offset, held_.data(), count, reverse_bits)) {
            return std::unexpected("cannot be read");
        }
        if (streams_->whole == nullptr && (streams_->whole = libdeflate_alloc_decompressor()) == nullptr) {
            throw std::bad_alloc();
        }
        std::size_t used = 0;
        std::size_t written = 0;
        if (libdeflate_zlib_decompress_ex(streams_->whole, held_.data(), count, to, size, &used,
                                          &written) == LIBDEFLATE_SUCCESS &&
            written == size) {
            return {};
        }
    }

    z_stream& z = streams_->z;
    if (!streams_->z_ready) {
        if (inflateInit(&z) != Z_OK) {
            throw std::bad_alloc();  // zlib's only failure with its own defaults
        }
        streams_->z_ready = true;
    } else {
        inflateReset(&z);
    }
    // Sizes fit zlib's 32-bit counts: a chunk's size is within the decoded
    // limit, a held stream within the intermediate one, a window smaller.
    std::uint64_t fed = whole ? count : 0;
    z.next_in = held_.data();
    z.avail_in = static_cast<uInt>(whole ? count : 0);
    z.next_out = to;
    z.avail_out = static_cast<uInt>(size);
    // Once the chunk is full, one byte more tells a stream that runs on
    // (the file's pixels, as zlib-built libtiff takes them) from one that
    // must end here, whole and with its checksum.
    std::uint8_t beyond = 0;
    bool full = false;
    for (;;) {
        if (z.avail_in == 0 && fed < count) {
            const std::uint64_t n = std::min(count - fed, kInflateWindowBytes);
            if (!read_exactly(source, offset + fed, held_.data(), n, reverse_bits)) {
                return std::unexpected("cannot be read");
            }
            z.next_in = held_.data();
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const int r = ::inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END && (full || z.avail_out == 0)) {
            return {};
        }
        if (r == Z_MEM_ERROR) {
            throw std::bad_alloc();  // its window, allocated at the first call
        }
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
            return std::unexpected(fmt::format("holds a damaged Deflate stream ({})",
                                               z.msg != nullptr ? z.msg : "it needs a preset dictionary"));
        }
        if (z.avail_out == 0) {
            if (full) {
                return {};
            }
            full = true;
            z.next_out = &beyond;
            z.avail_out = 1;
        } else if (r == Z_STREAM_END || (z.avail_in == 0 && fed == count)) {
            if (full) {
                return std::unexpected("is cut off before the end of its Deflate stream");
            }
            return std::unexpected(fmt::format("inflates to {} bytes, {} expected", size - z.avail_out, size));
        }
    }
}

}  // namespace quorel::io::detail
