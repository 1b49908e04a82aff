// Exports the composite of a folder's stack at its fresh edit to a target
// file: the child process that the partial-file tests kill mid-write or hold
// to a file-size limit.
#include <cstdio>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/process.hpp"
#include "app/stack.hpp"

int main(int argc, char** argv) {
    using namespace quorel::app;
    prepare_process(job_threads());
    if (argc != 3) {
        std::fprintf(stderr, "usage: export_child FOLDER TARGET\n");
        return 2;
    }
    auto stack = stack::load(argv[1], [](const LoadProgress&) {});
    if (!stack) {
        std::fprintf(stderr, "%s\n", fmt::format("{:#}", stack.error()).c_str());
        return 1;
    }
    const auto done = exporting::export_tiff(Edit::make(*stack), *stack, argv[2], [](const std::string&) {});
    if (!done) {
        std::fprintf(stderr, "%s\n", fmt::format("{:#}", done.error()).c_str());
        return 1;
    }
    return 0;
}
