// libtiff's allocation of its open options failing, as it does when memory
// runs out, on the decoder's first handle or on a range's own: the read ends
// with an error, not a crash. A test program of its own, since it takes the
// allocation's place for every libtiff open it makes.
#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace {

std::atomic<int> calls{0};
std::atomic<int> fail_at{0};  // the call that fails, counted from 1; 0: none

}  // namespace

extern "C" TIFFOpenOptions* TIFFOpenOptionsAlloc(void) {
    using Alloc = TIFFOpenOptions* (*)();
    static const auto real = reinterpret_cast<Alloc>(::dlsym(RTLD_NEXT, "TIFFOpenOptionsAlloc"));
    if (calls.fetch_add(1) + 1 == fail_at.load()) {
        return nullptr;
    }
    return real();
}

namespace quorel::io {
namespace {

TEST(ReadRgb16, OpenOptionsOutOfMemoryEndTheReadWithAnError) {
    testing::ScratchDir dir;
    const std::string path = dir.file("f.tif");
    fixture::Options o;
    o.compression = fixture::Compression::Lzw;  // decoded by libtiff
    o.rows_per_strip = 1;  // several ranges, each opening a handle of its own
    ASSERT_TRUE(fixture::write(path, {64, 64, 3, std::vector<std::uint16_t>(64 * 64 * 3, 7)}, o).has_value());
    // The first handle, then one that a range opens.
    for (const int failing : {1, 2}) {
        calls = 0;
        fail_at = failing;
        const auto image = read_rgb16(path);
        fail_at = 0;
        ASSERT_FALSE(image.has_value()) << failing;
        EXPECT_EQ(image.error(), IoError::from_errno(ENOMEM)) << failing << ": " << image.error().message();
        EXPECT_GE(calls.load(), failing);
    }
    const auto image = read_rgb16(path);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(image->pixel(63, 63), (std::array<std::uint16_t, 3>{7, 7, 7}));
}

}  // namespace
}  // namespace quorel::io
