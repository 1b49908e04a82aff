// A frame whose Deflate strips all list one stream, for the tests of the
// inflater's memory: made with zlib, which the programs that include this link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "test_files.hpp"

namespace quorel::io::testing {

// A width × height 16-bit RGB frame in strips of `rows` rows, each listing
// the same `count` bytes at byte 4096: a zlib stream of `raw`, then zeros
// (0: the stream alone).
inline void write_one_stream_frame(const std::string& path, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t rows, const std::vector<std::uint8_t>& raw,
                                   std::uint32_t count) {
    constexpr std::uint32_t kAt = 4096;
    uLongf stream_bytes = compressBound(raw.size());
    std::vector<std::uint8_t> stream(stream_bytes);
    ASSERT_EQ(compress2(stream.data(), &stream_bytes, raw.data(), raw.size(), 6), Z_OK);
    stream.resize(stream_bytes);
    count = std::max(count, static_cast<std::uint32_t>(stream.size()));
    const std::uint32_t strips = height / rows + (height % rows != 0 ? 1 : 0);
    Directory d = rgb_directory(width, height);
    d.set(shorts(259, {8}));
    d.set(longs(273, std::vector<std::uint32_t>(strips, kAt)));
    d.set(longs(278, {rows}));
    d.set(longs(279, std::vector<std::uint32_t>(strips, count)));
    std::vector<std::uint8_t> file = tiff_with(d);
    file.resize(kAt);
    file.insert(file.end(), stream.begin(), stream.end());
    write_bytes(path, file);
    std::filesystem::resize_file(path, std::uint64_t{kAt} + count);
}

}  // namespace quorel::io::testing
