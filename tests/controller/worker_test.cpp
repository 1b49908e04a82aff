// The bodies of the loader, export and preview threads: whatever their work
// does, the thread hands over a result or ends quietly, never taking the
// program with it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "controller/controller.hpp"
#include "support/failing_allocations.hpp"

namespace quorel::controller::testing {
namespace {

using Result = std::expected<int, app::Error>;

// Runs `job` as a worker thread does; the text of the result it posted, or
// none when it posted nothing.
std::optional<std::string> posted_by(const std::function<Result()>& job) {
    std::optional<std::string> posted;
    std::thread([&] {
        run_worker(job, [&](Result result, std::chrono::nanoseconds) {
            posted = result ? std::to_string(*result) : fmt::format("{:#}", result.error());
        });
    }).join();
    return posted;
}

TEST(RunWorker, AFaultBecomesTheJobsError) {
    const struct {
        const char* name;
        std::function<Result()> job;
        std::optional<std::string> posted;
    } cases[] = {
        {"a result", [] { return Result(7); }, "7"},
        {"no memory", []() -> Result { throw std::bad_alloc(); }, "out of memory"},
        {"another fault", []() -> Result { throw std::runtime_error("no pixels"); },
         "internal failure: no pixels"},
        // Memory that stays exhausted: the error needs none.
        {"no memory left for the error",
         []() -> Result {
             fixtures::fail_allocations_from(0);
             throw std::bad_alloc();
         },
         "out of memory"},
        {"a fault of no standard type", []() -> Result { throw 42; },
         "internal failure: an exception of unknown type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posted_by(c.job), c.posted) << c.name;
    }
}

// Faults of the posting itself (no memory for the task), which nothing can
// report: the thread, or the preview thread's image, ends quietly.
const std::function<void()> posting_faults[] = {
    [] { throw std::bad_alloc(); },
    [] { throw 42; },
};

TEST(RunWorker, APostingThatFailsEndsTheThreadQuietly) {
    for (const auto& fault : posting_faults) {
        int posts = 0;
        std::thread([&] {
            run_worker([] { return Result(7); }, [&](Result, std::chrono::nanoseconds) {
                ++posts;
                fault();
            });
        }).join();
        EXPECT_EQ(posts, 1);
    }
}

TEST(StartWorker, RunsTheJobOnANewThreadOrFailsItWhereNoneCanStart) {
    // A job this large makes the new thread's state the one allocation that
    // fails; its error is small enough to be built.
    std::array<char, 1 << 18> ballast{};
    ballast[0] = 7;
    const auto job = [ballast] { return Result(ballast[0]); };
    struct Posted {
        std::string text;
        std::thread::id thread;
    };
    const auto poster = [](std::promise<Posted>& promise) {
        return [&promise](Result result, std::chrono::nanoseconds) {
            promise.set_value({result ? std::to_string(*result) : fmt::format("{:#}", result.error()),
                               std::this_thread::get_id()});
        };
    };

    std::promise<Posted> started;
    start_worker(job, poster(started));
    const Posted ran = started.get_future().get();
    EXPECT_EQ(ran.text, "7");
    EXPECT_NE(ran.thread, std::this_thread::get_id());

    std::promise<Posted> refused;
    {
        fixtures::FailingAllocations failing(sizeof ballast);
        EXPECT_NO_THROW(start_worker(job, poster(refused)));
    }
    auto failed = refused.get_future();
    ASSERT_EQ(failed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Posted error = failed.get();
    EXPECT_EQ(error.text, "out of memory");
    EXPECT_EQ(error.thread, std::this_thread::get_id());
}

// The preview thread out of memory for good in a render, with none left even
// for the message of its fault, still hands the fault to its sink; the next
// request renders again.
TEST(RenderWorker, ARenderOutOfMemoryForGoodIsHandedOnAndTheNextRenders) {
    struct Handed {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::expected<QImage, app::Error>> results;
    };
    auto handed = std::make_shared<Handed>();
    // Room made here: the first result arrives on a thread with no memory left.
    handed->results.reserve(2);
    auto renders = std::make_shared<std::atomic<int>>(0);
    const auto worker = RenderWorker::spawn(
        [handed](std::expected<QImage, app::Error> result) {
            {
                const std::lock_guard lock(handed->mutex);
                handed->results.push_back(std::move(result));
            }
            handed->changed.notify_all();
        },
        [renders](const RenderRequest&) {
            if (renders->fetch_add(1) == 0) {
                fixtures::fail_allocations_from(0);
                throw std::bad_alloc();
            }
            fixtures::fail_allocations_from(fixtures::no_failures);
            return QImage(2, 1, QImage::Format_RGBA8888);
        });
    const auto handed_reach = [&](std::size_t count) {
        std::unique_lock lock(handed->mutex);
        return handed->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return handed->results.size() >= count; });
    };

    worker->put(RenderRequest{});
    ASSERT_TRUE(handed_reach(1));
    worker->put(RenderRequest{});
    ASSERT_TRUE(handed_reach(2));
    const std::lock_guard lock(handed->mutex);
    ASSERT_FALSE(handed->results[0].has_value());
    EXPECT_EQ(fmt::format("{:#}", handed->results[0].error()), "out of memory");
    ASSERT_TRUE(handed->results[1].has_value());
    EXPECT_EQ(handed->results[1]->size(), QSize(2, 1));
}

// A sink that cannot post its image drops it; the preview thread renders the
// next request.
TEST(RenderWorker, AnImageThatCannotBePostedIsDroppedAndTheNextRenders) {
    for (const auto& fault : posting_faults) {
        struct Sunk {
            std::mutex mutex;
            std::condition_variable changed;
            int calls = 0;
        };
        auto sunk = std::make_shared<Sunk>();
        const auto worker = RenderWorker::spawn(
            [sunk, fault](std::expected<QImage, app::Error>) {
                int calls = 0;
                {
                    const std::lock_guard lock(sunk->mutex);
                    calls = ++sunk->calls;
                }
                sunk->changed.notify_all();
                if (calls == 1) {
                    fault();
                }
            },
            [](const RenderRequest&) { return QImage(2, 1, QImage::Format_RGBA8888); });
        const auto sunk_reach = [&](int count) {
            std::unique_lock lock(sunk->mutex);
            return sunk->changed.wait_for(lock, std::chrono::seconds(10), [&] { return sunk->calls >= count; });
        };
        worker->put(RenderRequest{});
        ASSERT_TRUE(sunk_reach(1));
        worker->put(RenderRequest{});
        EXPECT_TRUE(sunk_reach(2));
    }
}

}  // namespace
}  // namespace quorel::controller::testing
