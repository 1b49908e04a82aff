#include <gtest/gtest.h>

#include <cstdint>

#include "core/memory.hpp"

namespace quorel::core {
namespace {

TEST(HugePages, OnlyWholeHugePagesInsideTheBufferAreAdvised) {
    constexpr std::uintptr_t M = kHugePageBytes;
    struct Row {
        const char* name;
        std::uintptr_t begin;
        std::size_t bytes;
        std::uintptr_t first;
        std::uintptr_t last;
    };
    const Row rows[] = {
        {"aligned at both ends", 2 * M, 2 * M, 2 * M, 4 * M},
        {"a byte past a boundary starts at the next", 2 * M + 1, 2 * M, 3 * M, 4 * M},
        {"a byte short of a boundary reaches it", 2 * M - 1, M + 1, 2 * M, 3 * M},
        {"no whole page inside", 2 * M + 1, M + 2, 3 * M, 3 * M},
        {"smaller than a page", 2 * M, M - 1, 2 * M, 2 * M},
        {"empty", 5 * M + 7, 0, 6 * M, 6 * M},
    };
    for (const Row& row : rows) {
        const AddressRange r = huge_pages_within(row.begin, row.bytes);
        EXPECT_EQ(r.first, row.first) << row.name;
        EXPECT_EQ(r.last, row.last) << row.name;
        EXPECT_GE(r.first, row.begin) << row.name;
        EXPECT_LE(r.last - r.first, row.bytes) << row.name;
    }
}

}  // namespace
}  // namespace quorel::core
