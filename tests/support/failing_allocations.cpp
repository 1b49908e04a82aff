#include "support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so reading it needs no set-up even while a thread
// starts or ends.
thread_local std::size_t failing_from = quorel::fixtures::no_failures;

void* allocate(std::size_t size) noexcept {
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
