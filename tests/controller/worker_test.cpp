// The body of the loader and export threads: whatever its job does, the
// thread hands over a result or ends quietly, never taking the program with it.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace quorel::controller::testing
