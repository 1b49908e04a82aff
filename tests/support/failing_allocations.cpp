#include "support/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so reading it needs no set-up even while a thread
// starts or ends.
thread_local std::size_t failing_from = quorel::fixtures::no_failures;
// The size whose first allocation exhausts its thread; 0: none.
std::atomic<std::size_t> exhausting_size{0};

void* allocate(std::size_t size) noexcept {
    std::size_t armed = exhausting_size.load(std::memory_order_relaxed);
    if (armed != 0 && size == armed && exhausting_size.compare_exchange_strong(armed, 0)) {
        failing_from = 0;
    }
    if (size >= failing_from) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

namespace quorel::fixtures {

void fail_allocations_from(std::size_t bytes) { failing_from = bytes; }

void exhaust_the_thread_allocating(std::size_t bytes) { exhausting_size = bytes; }

}  // namespace quorel::fixtures

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
