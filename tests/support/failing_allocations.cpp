#include "support/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so reading them needs no set-up even while a thread
// starts or ends. A thread is known by the address of its own `self`.
thread_local std::size_t failing_from = quorel::fixtures::no_failures;
thread_local char self;
// The allocation of the next thread at which it runs out; 0: none.
std::atomic<std::size_t> exhausting_place{0};
// The thread that armed it, the one it then picked and the allocations that
// one has made since. Only the picked thread counts, so the place is its own
// and does not depend on what other threads allocate meanwhile.
std::atomic<const char*> arming{nullptr};
std::atomic<const char*> picked{nullptr};
std::atomic<std::size_t> picked_allocations{0};

std::atomic<std::size_t> counting_from{quorel::fixtures::no_failures};
std::atomic<std::size_t> counted{0};

void count_for_exhaustion() noexcept {
    const std::size_t place = exhausting_place.load();
    if (place == 0 || arming.load() == &self) {
        return;
    }
    const char* none = nullptr;
    if ((picked.load() == &self || picked.compare_exchange_strong(none, &self)) &&
        picked_allocations.fetch_add(1) + 1 == place) {
        failing_from = 0;
    }
}

void* allocate(std::size_t size) noexcept {
    count_for_exhaustion();
    if (size >= counting_from.load()) {
        counted.fetch_add(size);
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

void count_allocations_from(std::size_t bytes) {
    counted = 0;
    counting_from = bytes;
}

std::size_t counted_bytes() { return counted.load(); }

void exhaust_the_next_thread_at(std::size_t place) {
    exhausting_place = 0;
    arming = &self;
    picked = nullptr;
    picked_allocations = 0;
    exhausting_place = place;
}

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
