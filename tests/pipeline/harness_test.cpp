// The harness run as a program, its writes made to fail from outside: a
// file-size limit and a full device as its standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "small_stack.hpp"
#include "support/temp_dir.hpp"

namespace {

using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

struct HarnessRun {
    int status = -1;  // the exit status; -1 when ended by a signal
    std::string err;
};

// Runs the harness with `arguments`, its standard output sent to `out`, and,
// when given, a file-size limit in bytes.
HarnessRun run_harness(std::vector<std::string> arguments, const fs::path& out, std::optional<rlim_t> file_size,
                       const fs::path& scratch) {
    arguments.insert(arguments.begin(), QUOREL_PIPELINE);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const fs::path err = scratch / "stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const rlimit limit{file_size.value_or(RLIM_INFINITY), file_size.value_or(RLIM_INFINITY)};
        if (out_fd >= 0 && err_fd >= 0 && dup2(out_fd, STDOUT_FILENO) >= 0 && dup2(err_fd, STDERR_FILENO) >= 0 &&
            setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            execv(argv[0], argv.data());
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
        std::optional<rlim_t> file_size;
        std::string named;  // the text the message names
    } cases[] = {
        {"depth maps", {stack, "--previews", "0", "--depth-out", out}, report, kLimit, out + "_favoured.tif"},
        {"preview", {stack, "--previews", "0", "--preview-out", out + ".png"}, report, kLimit, out + ".png"},
        {"export", {stack, "--previews", "0", "--export", out + ".tif"}, report, kLimit, out + ".tif"},
        {"report", {stack, "--previews", "0"}, "/dev/full", std::nullopt, "the report to the standard output"},
        {"decode-only report", {stack, "--decode-only"}, "/dev/full", std::nullopt,
         "the report to the standard output"},
    };
    for (const auto& c : cases) {
        const HarnessRun run = run_harness(c.arguments, c.stdout_to, c.file_size, dir.path());
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("quorel_pipeline: "), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("usage:"), std::string::npos) << c.name << ": " << run.err;
    }

    // Without the limit, the same run writes every file and its report.
    const HarnessRun whole = run_harness({stack, "--previews", "0", "--depth-out", out}, report, std::nullopt,
                                         dir.path());
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_GT(fs::file_size(report), 0u);
    EXPECT_GT(fs::file_size(out + "_confidence.tif"), kLimit);
}

}  // namespace
