// zlib running out of memory while the pixel reader inflates a Deflate strip
// (its window is allocated at the first call): the read ends with the error
// of memory running out, not as a damaged file. A test program of its own,
// since it takes zlib's inflate's place for every stream the process inflates.
#include <atomic>
#include <cerrno>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
#include "one_stream_frame.hpp"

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

using Bytes = std::vector<std::uint8_t>;

TEST(ReadRgb16, RunningOutOfMemoryWhileInflatingIsReportedAsSuch) {
    // A 4 × 2 16-bit frame in one strip, whose stream runs one byte past it,
    // so that zlib, not the whole-stream inflater, takes it.
    Bytes raw;
    for (std::uint16_t i = 0; i < 4 * 2 * 3; ++i) {
        testing::put(raw, i * 997u, 2);
    }
    raw.push_back(7);
    testing::ScratchDir dir;
    const std::string path = dir.file("deflate.tif");
    testing::write_one_stream_frame(path, 4, 2, 2, raw, 0);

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
