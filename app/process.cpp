#include "app/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "app/folder.hpp"

namespace quorel::app {
namespace {

// How long start-up waits for the pool's threads to come: they come in well
// under a millisecond each, so only a pool that cannot grow waits this long.
constexpr std::chrono::seconds kPoolStart{5};

#ifdef _WIN32
// The system sets no limit on a user's threads here.
std::size_t threads_available(std::size_t wanted) { return wanted; }
#else
// The probe's threads, each held until start-up lets all of them go.
struct Probe {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

void* wait_for_release(void* argument) {
    Probe& probe = *static_cast<Probe*>(argument);
    std::unique_lock lock(probe.mutex);
    probe.released.wait(lock, [&] { return probe.release; });
    return nullptr;
}

// How many of `wanted` threads the system lets this process have at once
// (a limit on the user's threads, `ulimit -u`, or on the address space for
// their stacks). Each is held until the last has been tried, then all end,
// leaving their room to the pool. They take stacks of the pool's threads'
// size: the system then grants what it would grant the pool, and the stacks
// it keeps for reuse after they end fit the pool's threads, rather than
// holding address space that none of them takes.
std::size_t threads_available(std::size_t wanted) {
    Probe probe;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, tbb::global_control::active_value(tbb::global_control::thread_stack_size));
    std::vector<pthread_t> held;
    held.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, wait_for_release, &probe) != 0) {
            break;
        }
        held.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    {
        const std::lock_guard lock(probe.mutex);
        probe.release = true;
    }
    probe.released.notify_all();
    for (const pthread_t thread : held) {
        pthread_join(thread, nullptr);
    }
    return held.size();
}
#endif

// The pool starts its threads only when work first asks for them, and
// mostly from its own threads (each new one starts the next ones), where a
// failure to start one cannot be caught and ends the process. So the pool
// is first held to the threads the system grants now beyond `room`, and
// every one of them is started here, while the process is small: one task
// per thread of the pool, each held until all have arrived, so that no
// thread runs two of them. Once running, the threads stay for the process's
// life and serve every later loop, from whichever thread. The room stays
// free meanwhile, so another program of the same user that starts threads
// between the probe and this start takes them from the room first.
std::size_t start_worker_pool(std::size_t room) {
    const std::size_t workers = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1)) - 1;
    const std::size_t granted = threads_available(workers + room);
    const std::size_t pool = granted > room ? granted - room : 0;
    if (pool < workers) {
        // Never destroyed: the limit must outlast every loop, also those of
        // the process's exit, where lifting it would start the threads that
        // were not granted.
        [[maybe_unused]] static const auto* const limit =
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, pool + 1);
    }
    const int threads = static_cast<int>(pool + 1);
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
    return granted - pool;
}

}  // namespace

std::size_t job_threads() {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(decode_worker_count(std::numeric_limits<std::size_t>::max()), 1));
}

std::size_t prepare_process(std::size_t room) {
    std::signal(SIGXFSZ, SIG_IGN);
    return start_worker_pool(room);
}

}  // namespace quorel::app
