#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int status = -1;
    std::string err;
};

// Runs the program with its standard error captured.
ProgramRun run_quorel(const std::string& environment, const std::string& arguments) {
    const std::string command =
        environment + " " + QUOREL_EXECUTABLE + " " + arguments + " 2>&1 >/dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        run.err.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(StartUp, AnUnavailableGuiBackEndIsAnErrorWithStatusOne) {
    const ProgramRun run = run_quorel("QT_QPA_PLATFORM=nonexistent", "");
    EXPECT_EQ(run.status, 1);
    // The toolkit may warn first; the error is a line of its own.
    EXPECT_TRUE(run.err.starts_with("Error: ") || run.err.find("\nError: ") != std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.back(), '\n');
}

}  // namespace
