// zlib running out of memory while the pixel reader inflates a Deflate strip
// (its window is allocated at the first call): the read ends with the error
// of memory running out, not as a damaged file. A test program of its own,
// since it takes zlib's inflate's place for every stream the process inflates.
#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
#include "test_files.hpp"

namespace {

std::atomic<int> calls{0};
std::atomic<bool> out_of_memory{false};

}  // namespace

extern "C" int inflate(z_streamp stream, int flush) {
    using Inflate = int (*)(z_streamp, int);
    static const auto real = reinterpret_cast<Inflate>(::dlsym(RTLD_NEXT, "inflate"));
    calls.fetch_add(1);
    return out_of_memory.load() ? Z_MEM_ERROR : real(stream, flush);
}

namespace quorel::io {
namespace {

using testing::longs;
using testing::shorts;
using Bytes = std::vector<std::uint8_t>;

TEST(ReadRgb16, RunningOutOfMemoryWhileInflatingIsReportedAsSuch) {
    // A 4 × 2 16-bit frame in one strip, whose stream runs one byte past it,
    // so that zlib, not the whole-stream inflater, takes it.
    constexpr std::uint32_t kAt = 4096;
    Bytes pixels;
    for (std::uint16_t i = 0; i < 4 * 2 * 3; ++i) {
        testing::put(pixels, i * 997u, 2);
    }
    Bytes raw = pixels;
    raw.push_back(7);
    uLongf stream_bytes = compressBound(raw.size());
    Bytes stream(stream_bytes);
    ASSERT_EQ(compress2(stream.data(), &stream_bytes, raw.data(), raw.size(), 6), Z_OK);
    stream.resize(stream_bytes);
    Directory d = testing::rgb_directory(4, 2);
    d.set(shorts(259, {8}));
    d.set(longs(273, {kAt}));
    d.set(longs(278, {2}));
    d.set(longs(279, {static_cast<std::uint32_t>(stream.size())}));
    Bytes file = testing::tiff_with(d);
    file.resize(kAt);
    file.insert(file.end(), stream.begin(), stream.end());
    testing::ScratchDir dir;
    const std::string path = dir.file("deflate.tif");
    testing::write_bytes(path, file);

    calls = 0;
    const auto decoded = read_rgb16(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_GT(calls.load(), 0) << "the stream did not reach zlib";
    for (std::size_t i = 0; i < 4 * 2 * 3; ++i) {
        EXPECT_EQ(decoded->data()[i], static_cast<std::uint16_t>(i * 997u)) << i;
    }

    out_of_memory = true;
    const auto image = read_rgb16(path);
    out_of_memory = false;
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), IoError::from_errno(ENOMEM)) << image.error().message();
}

}  // namespace
}  // namespace quorel::io
