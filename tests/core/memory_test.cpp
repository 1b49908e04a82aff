/*
 * Checks huge-page advice and prefaulting. huge_pages_within rounds a buffer's start up and its
 * end down to kHugePageBytes boundaries. reserve_large must leave every whole page of the reserved
 * room resident, which mincore verifies. The second check is skipped where the kernel rejects
 * MADV_POPULATE_WRITE.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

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
    // With begin 2M + 1 and 2M bytes, the end 4M + 1 rounds down to 4M and the start rounds up to
    // 3M. With no whole page inside, first equals last.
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
        // Whatever the row, the range starts inside the buffer and is never longer than it.
        EXPECT_GE(r.first, row.begin) << row.name;
        EXPECT_LE(r.last - r.first, row.bytes) << row.name;
    }
}

#if defined(MADV_POPULATE_WRITE)
TEST(LargeBuffers, ReservedRoomIsFaultedInBeforeItIsFirstWritten) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    // A single probe page shows whether the running kernel accepts the advice at all.
    const bool offered = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, page);
    if (!offered) {
        GTEST_SKIP() << "the kernel does not populate on advice";
    }
    // Sizes that are not a whole number of chunks or pages: the large one ends
    // in a short chunk, the small one is populated in one call.
    const std::size_t sizes[] = {(std::size_t{40} << 20) + 12345, (std::size_t{3} << 20) + 321};
    const auto whole = ~std::uintptr_t(page - 1);
    for (const std::size_t bytes : sizes) {
        std::vector<std::uint8_t> v;
        reserve_large(v, bytes);
        // Start rounded up and end rounded down, so partial pages at either end are not counted.
        const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) & whole;
        const auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & whole;
        std::vector<unsigned char> resident((end - begin) / page);
        // mincore writes one byte per page, whose low bit is set when that page is resident.
        ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
        std::size_t missing = 0;
        for (const unsigned char r : resident) {
            missing += (r & 1) == 0 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages of a buffer of " << bytes
                               << " bytes";
    }
}
#endif

}  // namespace
}  // namespace quorel::core
