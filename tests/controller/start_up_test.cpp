#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipeline/small_stack.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_limit.hpp"

namespace {

using quorel::fixtures::TempDir;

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

struct FolderRun {
    std::string opened;   // the watched folder that the program opened, if any
    bool exited = false;  // the program ended before opening any
    std::uint64_t ignored_signals = 0;  // the program's mask of ignored signals once it opened one
};

// A process's mask of ignored signals (bit n − 1 for signal n), 0 if unknown.
std::uint64_t ignored_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigIgn:")) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

// Starts the program offscreen in `root` with `arguments` and reports which of
// the folders `watched` (under `root`) it opens; the folder named on the command
// line is the only one it opens. The program is killed afterwards.
FolderRun run_with_folders(const std::filesystem::path& root, const std::vector<std::string>& watched,
                           std::vector<std::string> arguments) {
    FolderRun run;
    const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0) {
        ADD_FAILURE() << "inotify is not available";
        return run;
    }
    std::map<int, std::string> names;
    for (const std::string& name : watched) {
        std::filesystem::create_directory(root / name);
        names[inotify_add_watch(events, (root / name).c_str(), IN_OPEN)] = name;
    }
    arguments.insert(arguments.begin(), QUOREL_EXECUTABLE);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (chdir(root.c_str()) == 0 && setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0) {
            execv(argv[0], argv.data());
        }
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.opened.empty() && !run.exited && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{events, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = read(events, buffer, sizeof buffer);
            if (n >= static_cast<ssize_t>(sizeof(inotify_event))) {
                run.opened = names[reinterpret_cast<const inotify_event*>(buffer)->wd];
                run.ignored_signals = ignored_signals(child);
            }
        }
        int status = 0;
        run.exited = run.opened.empty() && waitpid(child, &status, WNOHANG) == child;
    }
    if (!run.exited) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(events);
    return run;
}

TEST(StartUp, OnlyTheFirstArgumentCountsAndIsAlwaysTheFolder) {
    const struct {
        std::vector<std::string> arguments;
        const char* opened;
    } cases[] = {
        // Options of the toolkit reach it no more: no other back end, no
        // mirrored layout, no other style; and nothing after the folder counts.
        {{"stack", "-platform", "nonexistent"}, "stack"},
        {{"-reverse", "stack"}, "-reverse"},
        {{"stack", "-style", "nonexistent", "-reverse", "more"}, "stack"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const FolderRun run = run_with_folders(root.path(), {"stack", "-reverse"}, c.arguments);
        EXPECT_FALSE(run.exited) << c.arguments.front();
        EXPECT_EQ(run.opened, c.opened) << c.arguments.front();
    }
}

// A write beyond the file-size limit must fail the export, not end the
// program with its window: the program ignores that signal from its start.
TEST(StartUp, AFileSizeLimitDoesNotEndTheProgram) {
    TempDir root;
    const FolderRun run = run_with_folders(root.path(), {"stack"}, {"stack"});
    ASSERT_EQ(run.opened, "stack");
    EXPECT_NE(run.ignored_signals & (std::uint64_t{1} << (SIGXFSZ - 1)), 0u);
}

// Xvfb on a display of its own for as long as it lives; none where Xvfb or
// xdotool, which finds a window by its title, is not installed.
class XServer {
public:
    XServer() {
        if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
            return;
        }
        for (int number = 300 + getpid() % 200; number < 600; ++number) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            server_ = fork();
            if (server_ == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            for (int attempt = 0; attempt < 100 && display_.empty(); ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                    display_ = display;
                }
            }
            if (!display_.empty()) {
                return;
            }
            stop();
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { stop(); }

    // Empty when no server runs.
    const std::string& display() const { return display_; }

    // Whether a window titled `title` is shown.
    bool shows(const std::string& title) const {
        const std::string command =
            "DISPLAY=" + display_ + " xdotool search --name '^" + title + "$' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

private:
    void stop() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }

    pid_t server_ = -1;
    std::string display_;
};

// A user allowed few threads, on a real X server: within 20 s the window
// shows the stack named on the command line, or the program stops with one
// "Error: " line and status 1. A thread it cannot start never ends it by a
// signal, nor leaves it waiting without a window.
TEST(StartUp, AThreadLimitIsAnErrorOrAWindowNeverASignalOrAHang) {
    if (!quorel::fixtures::can_change_user()) {
        GTEST_SKIP() << "a limit on threads binds only another user than root";
    }
    const XServer server;
    if (server.display().empty()) {
        GTEST_SKIP() << "no Xvfb and xdotool";
    }
    TempDir root;
    ASSERT_EQ(quorel::fixtures::write_small_stack(root.path()), "");
    const std::string stack = (root.path() / "stack").string();
    // A few threads; one fewer than the processors, so one fewer than the
    // pool wants; and some where the toolkit's threads are refused or granted.
    const rlim_t processors = std::max(std::thread::hardware_concurrency(), 1u);
    for (const rlim_t threads : {rlim_t{1}, rlim_t{3}, processors - 1, 3 * processors, 4 * processors}) {
        const std::string err = (root.path() / "stderr.txt").string();
        const pid_t child = fork();
        if (child == 0) {
            const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_WRONLY);
            if (err_fd >= 0 && null >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(err_fd, STDERR_FILENO) >= 0 &&
                setenv("QT_QPA_PLATFORM", "xcb", 1) == 0 && setenv("DISPLAY", server.display().c_str(), 1) == 0 &&
                quorel::fixtures::as_own_user_with_threads(threads)) {
                execl(QUOREL_EXECUTABLE, QUOREL_EXECUTABLE, stack.c_str(), static_cast<char*>(nullptr));
                _exit(errno == EACCES ? 126 : 127);
            }
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        bool ended = false;
        bool shown = false;
        while (!ended && !shown && std::chrono::steady_clock::now() < deadline) {
            ended = waitpid(child, &status, WNOHANG) == child;
            shown = !ended && server.shows("Quorel — stack");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            EXPECT_TRUE(shown) << threads << " threads: neither a window nor an end in 20 s";
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
            GTEST_SKIP() << "a user of its own cannot reach " << QUOREL_EXECUTABLE;
        }
        std::ifstream f(err);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(status)) << threads << " threads: signal " << WTERMSIG(status) << ": " << text;
        EXPECT_EQ(WEXITSTATUS(status), 1) << threads << " threads: " << text;
        EXPECT_TRUE(text.starts_with("Error: ") || text.find("\nError: ") != std::string::npos)
            << threads << " threads: " << text;
    }
}

}  // namespace
