// The harness run as a program, its writes made to fail from outside: a
// file-size limit, and a full device or a closed pipe as its standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "small_stack.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_limit.hpp"

namespace {

using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

// The status of a child that may not run the harness (a user of its own, a folder
// on the way closed to others).
constexpr int kOutOfReach = 126;

struct HarnessRun {
    int status = -1;  // the exit status; -1 when ended by a signal
    std::string err;
};

// What the child sets up before it runs the harness.
struct Limits {
    std::optional<rlim_t> file_size;  // bytes
    std::optional<rlim_t> threads;    // of a user of its own, which the child becomes
};

// Runs the harness with `arguments` under `limits`, its standard output sent
// to `out`, or to a pipe that no one reads any more where `out` is empty.
HarnessRun run_harness(std::vector<std::string> arguments, const fs::path& out, const Limits& limits,
                       const fs::path& scratch) {
    arguments.insert(arguments.begin(), QUOREL_PIPELINE);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // A sanitizer build checks for leaks at exit on a thread of its own,
    // which the limit refuses too: its failure would add lines of its own.
    std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
        no_leak_check += std::string(":") + options;
    }
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!limits.threads || !std::string_view(*variable).starts_with("ASAN_OPTIONS=")) {
            environment.push_back(*variable);
        }
    }
    if (limits.threads) {
        environment.push_back(no_leak_check.data());
    }
    environment.push_back(nullptr);
    const fs::path err = scratch / "stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
        // A closed pipe ends a program by its signal unless it ignores it:
        // the harness must, whatever the test's own runner does.
        signal(SIGPIPE, SIG_DFL);
        int out_fd = -1;
        if (out.empty()) {
            int ends[2];
            if (pipe(ends) == 0 && close(ends[0]) == 0) {
                out_fd = ends[1];
            }
        } else {
            out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const rlimit file_size{limits.file_size.value_or(RLIM_INFINITY), limits.file_size.value_or(RLIM_INFINITY)};
        if (out_fd >= 0 && err_fd >= 0 && dup2(out_fd, STDOUT_FILENO) >= 0 && dup2(err_fd, STDERR_FILENO) >= 0 &&
            setrlimit(RLIMIT_FSIZE, &file_size) == 0 &&
            (!limits.threads || quorel::fixtures::as_own_user_with_threads(*limits.threads))) {
            execve(argv[0], argv.data(), environment.data());
            _exit(errno == EACCES ? kOutOfReach : 127);
        }
        _exit(127);
    }
    HarnessRun run;
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream f(err);
    std::stringstream text;
    text << f.rdbuf();
    run.err = text.str();
    return run;
}

// Every file the harness writes, and its report, either arrives whole or
// fails the run with a message that names what could not be written; never
// the usage text, since the command line was sound.
TEST(Harness, AWriteThatFailsFailsTheRunNamingTheFile) {
    const TempDir dir;
    ASSERT_EQ(quorel::fixtures::write_small_stack(dir.path()), "");
    const std::string stack = (dir.path() / "stack").string();
    const std::string out = (dir.path() / "out").string();
    const fs::path report = dir.path() / "report.json";

    // The limit lets every file start but none finish: each is larger.
    constexpr rlim_t kLimit = 1024;
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        fs::path stdout_to;
        Limits limits;
        std::string named;  // the text the message names
    } cases[] = {
        {"depth maps", {stack, "--previews", "0", "--depth-out", out}, report, {kLimit, {}}, out + "_favoured.tif"},
        {"preview", {stack, "--previews", "0", "--preview-out", out + ".png"}, report, {kLimit, {}}, out + ".png"},
        {"export", {stack, "--previews", "0", "--export", out + ".tif"}, report, {kLimit, {}}, out + ".tif"},
        {"report", {stack, "--previews", "0"}, "/dev/full", {}, "the report to the standard output"},
        {"decode-only report", {stack, "--decode-only"}, "/dev/full", {}, "the report to the standard output"},
        {"report to a closed pipe", {stack, "--previews", "0"}, {}, {}, "the report to the standard output"},
    };
    for (const auto& c : cases) {
        const HarnessRun run = run_harness(c.arguments, c.stdout_to, c.limits, dir.path());
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("quorel_pipeline: "), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("usage:"), std::string::npos) << c.name << ": " << run.err;
    }

    // Without the limit, the same run writes every file and its report.
    const HarnessRun whole = run_harness({stack, "--previews", "0", "--depth-out", out}, report, {}, dir.path());
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_GT(fs::file_size(report), 0u);
    EXPECT_GT(fs::file_size(out + "_confidence.tif"), kLimit);
}

// A user allowed few threads: the harness runs with the threads it can have,
// its load decoding on fewer threads or on its own; a thread it cannot start
// never ends it by a signal or fails the load. The decode-only floor may stop
// with one line that says why.
TEST(Harness, AThreadLimitLeavesFewerThreadsNeverAnErrorOrASignal) {
    if (!quorel::fixtures::can_change_user()) {
        GTEST_SKIP() << "a limit on threads binds only another user than root";
    }
    const TempDir dir;
    ASSERT_EQ(quorel::fixtures::write_small_stack(dir.path()), "");
    const std::string stack = (dir.path() / "stack").string();
    // A few threads, then around the most the harness takes: its own, one
    // per processor besides it for the pool, and the decode threads.
    const rlim_t most = std::thread::hardware_concurrency() + 1 + 4;
    for (const rlim_t threads : {rlim_t{1}, rlim_t{3}, rlim_t{6}, most - 1, most, most + 1}) {
        for (const char* mode : {"--previews", "--decode-only"}) {
            std::vector<std::string> arguments{stack, mode};
            if (mode == std::string("--previews")) {
                arguments.emplace_back("0");
            }
            const HarnessRun run =
                run_harness(arguments, "/dev/null", {.file_size = {}, .threads = threads}, dir.path());
            if (run.status == kOutOfReach) {
                GTEST_SKIP() << "a user of its own cannot reach " << QUOREL_PIPELINE;
            }
            const std::string at = fmt::format("{} threads, {}: {}", threads, mode, run.err);
            // The decode-only floor starts its threads without falling back:
            // it may stop, with one line.
            if (mode == std::string("--previews")) {
                EXPECT_EQ(run.status, 0) << at;
            }
            ASSERT_TRUE(run.status == 0 || run.status == 1) << at;
            if (run.status == 1) {
                EXPECT_TRUE(run.err.starts_with("quorel_pipeline: ")) << at;
                EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << at;
            }
        }
    }
}

// A load of a real stack under limits around the most threads the harness
// takes, where the pool's threads and the decode threads take every thread
// the limit allows: a thread that the pool started beyond its own would end
// the process. Such a start comes rarely, only where several arenas' requests
// for threads cross, so the load runs many times.
TEST(Harness, ALoadAtTheLimitOfItsThreadsStartsNoMoreThreads) {
    if (!quorel::fixtures::can_change_user()) {
        GTEST_SKIP() << "a limit on threads binds only another user than root";
    }
    const fs::path stack = fs::path(QUOREL_REAL_STACKS) / "heatsink_scope";
    if (!fs::exists(stack)) {
        GTEST_SKIP() << "no real stack at " << stack;
    }
    const TempDir dir;
    const rlim_t most = std::thread::hardware_concurrency() + 1 + 4;
    for (int round = 0; round < 6; ++round) {
        for (const rlim_t threads : {most - 1, most, most + 1, most + 2}) {
            const HarnessRun run =
                run_harness({stack.string(), "--previews", "0"}, "/dev/null", {.file_size = {}, .threads = threads},
                            dir.path());
            if (run.status == kOutOfReach) {
                GTEST_SKIP() << "a user of its own cannot reach " << QUOREL_PIPELINE;
            }
            ASSERT_EQ(run.status, 0) << threads << " threads: " << run.err;
        }
    }
}

}  // namespace
