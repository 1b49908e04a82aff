#include "core/memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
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

}  // namespace quorel::core
