// What the pixel reader holds, with its allocations counted: a program of its
// own, as it replaces the global allocation functions.
#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include "io/decode_limits.hpp"
#include "io/read.hpp"
#include "one_stream_frame.hpp"
#include "support/failing_allocations.hpp"

namespace quorel::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every range of Deflate strips may hold a stream whole within its share of
// the intermediate limit, and reads one beyond it through a window: on a file
// whose strips all point at one long stream, the ranges' buffers together stay
// within the limit, however many there are.
TEST(ReadRgb16, RangesHoldStreamsWithinTheirShareOfTheIntermediateLimit) {
    // 64 one-row strips of a 16 × 64 16-bit frame, each listing the same
    // 8 MiB: a stream of one row, then zeros.
    constexpr std::uint32_t kWidth = 16;
    constexpr std::uint32_t kHeight = 64;
    Bytes row;
    for (std::uint32_t i = 0; i < kWidth * 3; ++i) {
        testing::put(row, i * 1361u, 2);
    }
    testing::ScratchDir dir;
    const std::string path = dir.file("one-stream.tif");
    testing::write_one_stream_frame(path, kWidth, kHeight, 1, row, 8 << 20);

    // Eight processors share the strips in 32 ranges, each holding up to 4 MiB.
    tbb::task_arena arena(8);
    std::expected<core::RgbImage16, IoError> image = std::unexpected(IoError::from_errno(0));
    std::size_t held = 0;
    arena.execute([&] {
        std::vector<std::uint16_t> storage(std::size_t{kWidth} * kHeight * 3);
        fixtures::count_allocations_from(1 << 20);
        image = read_rgb16(path, std::move(storage));
        held = fixtures::counted_bytes();
        fixtures::count_allocations_from(fixtures::no_failures);
    });
    ASSERT_TRUE(image.has_value()) << image.error().message();
    for (std::size_t i = 0; i < image->data().size(); ++i) {
        ASSERT_EQ(image->data()[i], static_cast<std::uint16_t>(i % (kWidth * 3) * 1361u)) << i;
    }
    EXPECT_LE(held, kMaxIntermediateBytes);
}

}  // namespace
}  // namespace quorel::io
