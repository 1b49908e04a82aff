// The writer's faults, with allocations made to fail: a program of its own,
// as it replaces the global allocation functions.
#include "io/write.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failing_allocations.hpp"
#include "test_files.hpp"

namespace quorel::io {
namespace {

using testing::names_in;
using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// The write buffer's reservation, the first allocation of a mebibyte, comes
// after the partial file is created: its failure must close the file as well
// as remove it.
TEST(WriteRgb16, AFailedBufferReservationClosesAndRemovesThePartialFile) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    testing::write_bytes(path, {'o', 'l', 'd'});
    const core::RgbImage16 image =
        *core::RgbImage16::from_samples(9, 9, std::vector<std::uint16_t>(9 * 9 * 3, 40000));
    // A first write, so that whatever the pool opens once is open before the count.
    ASSERT_TRUE(write_rgb16(dir.file("first.tif"), image, std::nullopt, WriteOptions::defaults()));
    std::filesystem::remove(dir.file("first.tif"));
    const std::size_t before = open_descriptors();
    std::expected<void, IoError> result;
    {
        const fixtures::FailingAllocations no_buffer(1048576);
        result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(testing::read_bytes(path), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"});
}

}  // namespace
}  // namespace quorel::io
