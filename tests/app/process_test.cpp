// In a program of its own: it counts the process's threads, which only a
// fresh process shows as the start-up left them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "app/process.hpp"

namespace {

std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// The thread count once it is down to `expected`, or, where it stays above,
// the count after a few seconds: a joined thread may still be listed for a
// moment after it ended.
std::size_t threads_settled_at(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t count = threads_of_this_process();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threads_of_this_process();
    }
    return count;
}

// Loops that ask for every thread of the pool, from several threads at once.
void busy_loops() {
    std::atomic<std::size_t> sum{0};
    tbb::parallel_for(0, 256, [&](int i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        sum += static_cast<std::size_t>(i);
    });
}

// Every thread of the pool is started at start-up, so no later loop starts
// one: a thread started later is started by the pool's own threads, where a
// failure to start it ends the process.
TEST(PrepareProcess, StartsEveryThreadOfThePoolSoNoLaterLoopStartsOne) {
    const std::size_t before = threads_of_this_process();
    quorel::app::prepare_process(0);
    const std::size_t started = threads_of_this_process();
    EXPECT_EQ(started - before, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency() - 1));

    busy_loops();
    {
        std::vector<std::jthread> callers;
        for (int k = 0; k < 4; ++k) {
            callers.emplace_back(busy_loops);
        }
    }
    EXPECT_EQ(threads_settled_at(started), started);
}

}  // namespace
