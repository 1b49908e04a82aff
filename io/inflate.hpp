// Inflating one strip's or tile's zlib stream into exactly the bytes the
// chunk holds, as a zlib-built libtiff gives them on any build of libtiff:
// the start of a stream that runs on past its chunk, and a refusal for one
// that ends short of it, is damaged or ends without its checksum.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "io/source.hpp"

namespace quorel::io::detail {

// Bytes of a stream read at a time when it is too large to be held whole.
inline constexpr std::uint64_t kInflateWindowBytes = 65536;

// One task's decompressors and buffers, reused from chunk to chunk. Not
// thread-safe: each task holds its own.
class ChunkInflater {
public:
    // `budget`: bytes of one chunk's stream that may be held at once; a larger
    // stream is read through a window of kInflateWindowBytes instead.
    explicit ChunkInflater(std::uint64_t budget);
    ~ChunkInflater();
    ChunkInflater(const ChunkInflater&) = delete;
    ChunkInflater& operator=(const ChunkInflater&) = delete;

    // Inflates the stream of `count` bytes at `offset` of the source (which
    // must lie within it) into exactly `size` bytes at `to`, the stream's
    // bits first put in order when `reverse_bits`; otherwise the reason it is
    // refused. Running out of memory throws std::bad_alloc.
    std::expected<void, std::string> inflate(const Source& source, std::uint64_t offset,
                                             std::uint64_t count, bool reverse_bits,
                                             std::uint8_t* to, std::uint64_t size);

private:
    struct Streams;

    std::uint64_t budget_;
    std::unique_ptr<Streams> streams_;
    std::vector<std::uint8_t> held_;  // the stream, whole or a window of it
};

}  // namespace quorel::io::detail
