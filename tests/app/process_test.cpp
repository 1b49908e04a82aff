// In a program of its own: it counts the process's threads, which only a
// fresh process shows as the start-up left them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "app/process.hpp"
#include "support/thread_limit.hpp"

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

struct LimitedStart {
    std::size_t pool = 0;     // threads the start left besides the caller's
    std::size_t room = 0;     // prepare_process's answer
    double seconds = 0.0;     // how long the start took
    bool ran = false;
};

// prepare_process(room) in a child that is a user of its own allowed
// `threads` threads; the child reports what the start left, once its pool
// is down to `pool` threads or stays above.
LimitedStart start_with_limit(rlim_t threads, std::size_t room, std::size_t pool) {
    int report[2];
    if (pipe(report) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (!quorel::fixtures::as_own_user_with_threads(threads)) {
            _exit(127);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t granted = quorel::app::prepare_process(room);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const std::size_t left = threads_settled_at(1 + pool) - 1;
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%zu %zu %f", left, granted, took.count());
        _exit(write(report[1], line, static_cast<std::size_t>(n)) == n ? 0 : 127);
    }
    close(report[1]);
    char line[96] = {};
    const ssize_t n = read(report[0], line, sizeof line - 1);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    LimitedStart started;
    started.ran = n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                  std::sscanf(line, "%zu %zu %lf", &started.pool, &started.room, &started.seconds) == 3;
    return started;
}

// Under a limit on threads, the room comes first and the pool takes what
// the system grants beyond it, up to one thread per processor besides the
// caller. The start takes no longer than its threads take to come: its
// deadline is for a pool that cannot grow, not for one that has grown.
TEST(PrepareProcess, LeavesTheRoomAskedForAndGivesThePoolWhatIsLeft) {
    if (!quorel::fixtures::can_change_user()) {
        GTEST_SKIP() << "a limit on threads binds only another user than root";
    }
    // A child forked with threads running would inherit a pool it cannot use.
    if (threads_of_this_process() != 1) {
        GTEST_SKIP() << "the process already runs other threads";
    }
    const std::size_t workers = static_cast<std::size_t>(tbb::info::default_concurrency()) - 1;
    constexpr std::size_t kRoom = 3;
    // Each limit counts the child's own thread too.
    const struct {
        rlim_t threads;
        std::size_t pool;
        std::size_t room;
    } cases[] = {
        {1, 0, 0},
        {kRoom, 0, kRoom - 1},
        {kRoom + 1, 0, kRoom},
        {kRoom + 2, 1, kRoom},
        // One thread fewer than the pool wants.
        {kRoom + workers, workers - 1, kRoom},
        {kRoom + workers + 1, workers, kRoom},
        {kRoom + workers + 4, workers, kRoom},
    };
    for (const auto& c : cases) {
        const std::size_t pool = std::min(c.pool, workers);
        const LimitedStart started = start_with_limit(c.threads, kRoom, pool);
        ASSERT_TRUE(started.ran) << c.threads << " threads";
        EXPECT_EQ(started.pool, pool) << c.threads << " threads";
        EXPECT_EQ(started.room, c.room) << c.threads << " threads";
        // Far below the 5 s deadline, far above what the start takes.
        EXPECT_LT(started.seconds, 2.5) << c.threads << " threads";
    }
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
