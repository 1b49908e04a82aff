#include "app/process.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace quorel::app {
namespace {

// How long start-up waits for the pool's threads to come: they come in well
// under a millisecond each, so only a pool that cannot grow waits this long.
constexpr std::chrono::seconds kPoolStart{5};

// The pool starts its threads only when work first asks for them, and
// mostly from its own threads (each new one starts the next ones), where a
// failure to start one cannot be caught and ends the process. Low on address
// space in the middle of a load, that failure is likely. So every thread is
// started here, while the process is small: one task per thread of the pool,
// each held until all have arrived, so that no thread runs two of them. Once
// running, the threads stay for the process's life and serve every later
// loop, from whichever thread.
void start_worker_pool() {
    const int threads = tbb::this_task_arena::max_concurrency();
    const auto deadline = std::chrono::steady_clock::now() + kPoolStart;
    std::atomic<int> arrived{0};
    tbb::parallel_for(
        tbb::blocked_range<int>(0, threads, 1),
        [&](const tbb::blocked_range<int>&) {
            arrived.fetch_add(1);
            while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        },
        tbb::simple_partitioner());
}

}  // namespace

void prepare_process() {
    std::signal(SIGXFSZ, SIG_IGN);
    start_worker_pool();
}

}  // namespace quorel::app
