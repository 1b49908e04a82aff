#include "core/memory.hpp"

#include <algorithm>
#include <cstdint>

#include <tbb/parallel_for.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorel::core {

AddressRange huge_pages_within(std::uintptr_t begin, std::size_t bytes) {
    constexpr std::uintptr_t mask = ~(kHugePageBytes - 1);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & mask;
    const std::uintptr_t last = (begin + bytes) & mask;
    return {first, last > first ? last : first};
}

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    if (data == nullptr) {
        return;
    }
    const AddressRange pages = huge_pages_within(reinterpret_cast<std::uintptr_t>(data), bytes);
    if (pages.last == pages.first) {
        return;
    }
    // Refused advice (huge pages switched off, an old kernel) leaves the
    // buffer as it was, on small pages.
    (void)::madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void populate(void* data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    if (data == nullptr) {
        return;
    }
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin) {
        return;
    }
    // Small buffers fault in faster than tasks start; in one call they still
    // save a trap into the kernel for every page.
    if (end - begin < 2 * kChunk) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
        return;
    }
    // Chunks end on multiples of their size, so no huge page is split between two.
    const std::uintptr_t boundary = (begin + kChunk) & ~std::uintptr_t{kChunk - 1};
    const std::size_t chunks = end > boundary ? 1 + (end - boundary + kChunk - 1) / kChunk : 1;
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        const std::uintptr_t first = c == 0 ? begin : boundary + (c - 1) * kChunk;
        const std::uintptr_t last = std::min<std::uintptr_t>(boundary + c * kChunk, end);
        // Refused (an old kernel) or failed, the pages fault in when written.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    });
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace quorel::core
