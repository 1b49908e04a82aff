// The body of the loader and export threads: whatever its job does, the
// thread hands over a result or ends quietly, never taking the program with it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

TEST(RunWorker, AFaultBecomesTheJobsErrorOrEndsTheThreadQuietly) {
    const struct {
        const char* name;
        std::function<Result()> job;
        std::optional<std::string> posted;
    } cases[] = {
        {"a result", [] { return Result(7); }, "7"},
        {"no memory", []() -> Result { throw std::bad_alloc(); }, "out of memory"},
        {"another fault", []() -> Result { throw std::runtime_error("no pixels"); },
         "internal failure: no pixels"},
        // Memory that stays exhausted: not even the error can be built, and
        // the thread ends without a word.
        {"no memory left for the error",
         []() -> Result {
             fixtures::fail_allocations_from(0);
             throw std::bad_alloc();
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posted_by(c.job), c.posted) << c.name;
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

}  // namespace
}  // namespace quorel::controller::testing
