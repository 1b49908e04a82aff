// make_stack: writes a synthetic focus stack with its ground truth (see usage()).
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/make_stack/options.hpp"
#include "tools/make_stack/output.hpp"
#include "tools/make_stack/plan.hpp"

int main(int argc, char** argv) {
    using namespace quorel::make_stack;
    // Skips argv[0], the program's own name.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // With no arguments, usage goes to stderr and the exit status is 2. An explicit help request
    // prints it to stdout and exits 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        fmt::print(args.empty() ? stderr : stdout, "{}", usage());
        return args.empty() ? 2 : 0;
    }
    const auto options = parse_options(args);
    if (!options) {
        fmt::print(stderr, "make_stack: {}\n{}", options.error(), usage());
        // Status 2 means a bad command line or plan. Only a failure while writing returns 1.
        return 2;
    }
    const auto plan = plan_stack(*options);
    if (!plan) {
        fmt::print(stderr, "make_stack: {}\n", plan.error());
        return 2;
    }
    // Timing starts after planning, so the reported seconds cover writing only.
    const auto start = std::chrono::steady_clock::now();
    // Each progress line that write_stack reports is printed to stdout as it comes.
    const auto written = write_stack(*plan, [](const std::string& line) { fmt::print("{}\n", line); });
    if (!written) {
        fmt::print(stderr, "make_stack: {}\n", written.error());
        return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    fmt::print("{} frames of {}x{} in {:.1f} s\n", plan->frames.size(), options->width, options->height,
               elapsed.count());
    return 0;
}
