// Large buffers: the pixel and grid buffers of a load are filled once, right
// after they are allocated, and every 4 KiB page they touch first costs a
// fault, which on virtual machines is dear. Backed by 2 MiB pages, the same
// fill takes 512 times fewer faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorel::core {

inline constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;

// The whole huge pages inside [begin, begin + bytes): their first address and
// the address after them, equal when there is none.
struct AddressRange {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
};
AddressRange huge_pages_within(std::uintptr_t begin, std::size_t bytes);

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. Advice only: call it before the buffer is first written;
// where the platform has no such advice it does nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// Faults in [data, data + bytes) for writing before the buffer is first
// written: a large buffer in parallel on the worker pool, a small one in one
// call. Written first, a fresh buffer traps into the kernel for every page,
// on the one thread that clears it (a vector's value-initialisation); a trap
// costs dearly on virtual machines. Populated, the clearing that follows runs
// at memory speed. Where the platform cannot populate, it does nothing.
void populate(void* data, std::size_t bytes);

// Reserves room for n elements in an empty vector, advises huge pages for it
// and faults it in on the workers, so that the fill that follows neither
// faults nor clears a page on the calling thread.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    populate(v.data(), n * sizeof(T));
}

// A vector of n copies of value on storage advised as by reserve_large.
template <class T>
std::vector<T> large_vector(std::size_t n, const T& value = T{}) {
    std::vector<T> v;
    reserve_large(v, n);
    v.assign(n, value);
    return v;
}

// n elements left uninitialised, on storage advised for huge pages but not
// faulted in: for buffers whose every element is written by parallel tasks,
// which then share the faults and the clearing.
template <class T>
std::unique_ptr<T[]> large_buffer(std::size_t n) {
    auto buffer = std::make_unique_for_overwrite<T[]>(n);
    advise_huge_pages(buffer.get(), n * sizeof(T));
    return buffer;
}

}  // namespace quorel::core
