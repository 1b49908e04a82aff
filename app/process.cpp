#include "app/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace quorel::app {
namespace {

// How long start-up waits for the pool's threads to come: they come in well
// under a millisecond each, so only a pool that cannot grow waits this long.
constexpr std::chrono::seconds kPoolStart{5};

// How many of `wanted` threads the system lets this process have at once
// (a limit on the user's threads, `ulimit -u`, or on the address space for
// their stacks). Each is held until the last has been tried, then all end,
// leaving their room to the pool.
std::size_t threads_available(std::size_t wanted) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::thread> held;
    held.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k) {
        try {
            held.emplace_back([&] {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return release; });
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& t : held) {
        t.join();
    }
    return held.size();
}

// The pool starts its threads only when work first asks for them, and
// mostly from its own threads (each new one starts the next ones), where a
// failure to start one cannot be caught and ends the process. So the pool
// is first held to the threads the system grants now, and every one of them
// is started here, while the process is small: one task per thread of the
// pool, each held until all have arrived, so that no thread runs two of
// them. Once running, the threads stay for the process's life and serve
// every later loop, from whichever thread.
void start_worker_pool() {
    const std::size_t workers = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1)) - 1;
    const std::size_t granted = threads_available(workers);
    if (granted < workers) {
        // Never destroyed: the limit must outlast every loop, also those of
        // the process's exit, where lifting it would start the threads that
        // were not granted.
        [[maybe_unused]] static const auto* const limit =
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, granted + 1);
    }
    const int threads = static_cast<int>(granted + 1);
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
