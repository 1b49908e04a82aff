// Allocations made to fail on demand, for the tests of what a fault leaves
// behind, and counted, for the tests of what a call holds. The test program
// that links this replaces the global operator new and delete (plain, array
// and nothrow forms; the aligned ones stay the library's) by malloc and free
// with a check or two, so it is best a program of its own: the sanitizers no
// longer match those allocations to their kind of release there.
#pragma once

#include <cstddef>
#include <limits>

namespace quorel::fixtures {

// From now on, on the calling thread only, every allocation of at least
// `bytes` fails (0: every allocation); `no_failures` lifts it. It lasts for
// the thread's life unless lifted, so a thread can leave it behind for the
// code that runs after its own.
inline constexpr std::size_t no_failures = std::numeric_limits<std::size_t>::max();
void fail_allocations_from(std::size_t bytes);

// The first thread other than the calling one to allocate from now on runs
// out of memory for good at its `place`-th allocation (counted from 1): that
// allocation and every later one on it fail. 0 disarms it for the threads
// that come after. A way into a thread that a test cannot reach otherwise,
// such as one the code under test starts while the caller waits for it.
void exhaust_the_next_thread_at(std::size_t place);

// From now on, on every thread, the sizes of the allocations of at least
// `bytes` are added up (no_failures: none are); `counted_bytes` is the sum
// since.
void count_allocations_from(std::size_t bytes);
std::size_t counted_bytes();

// Allocations of at least `bytes` fail on the calling thread while this lives.
class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t bytes) { fail_allocations_from(bytes); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    ~FailingAllocations() { fail_allocations_from(no_failures); }
};

}  // namespace quorel::fixtures
