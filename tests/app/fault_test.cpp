// The loader's and the export's threads out of memory for good: a program of
// its own, as the allocations made to fail replace the global allocation
// functions.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/stack.hpp"
#include "stack_fixture.hpp"
#include "support/failing_allocations.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorel;
using namespace quorel::app;
namespace fs = std::filesystem;

// A fault is worded on the thread that reports it, which may itself have no
// memory left: it then reports "out of memory", and never throws.
TEST(FaultError, WordsTheFaultOrSaysOutOfMemoryWhenNothingIsLeftToWordIt) {
    const struct {
        const char* name;
        std::exception_ptr fault;
        bool memory_left;
        const char* error;
    } cases[] = {
        {"no memory", std::make_exception_ptr(std::bad_alloc()), false, "out of memory"},
        {"another fault", std::make_exception_ptr(std::runtime_error("no room")), true,
         "internal failure: no room"},
        {"another fault, no memory to word it", std::make_exception_ptr(std::runtime_error("no room")), false,
         "out of memory"},
        {"a fault of no standard type", std::make_exception_ptr(42), true,
         "internal failure: an exception of unknown type"},
    };
    for (const auto& c : cases) {
        if (!c.memory_left) {
            fixtures::fail_allocations_from(0);
        }
        const Error e = fault_error(c.fault);
        fixtures::fail_allocations_from(fixtures::no_failures);
        EXPECT_EQ(fmt::format("{:#}", e), c.error) << c.name;
    }
}

// A thread of the load that runs out of memory for good, with none left even
// for the message of its fault, fails the load with "out of memory" instead of
// ending the program: a decode thread, whose fault the loading thread words,
// or the loading thread itself. Each runs out in the first progress it reports.
TEST(StackLoad, AThreadOutOfMemoryForGoodFailsTheLoad) {
    const fixtures::TempDir dir;
    fixtures::write_stack(dir.path(), 4);
    for (const bool on_decode_thread : {true, false}) {
        const auto s = stack::load(dir.path(), [&](const LoadProgress& p) {
            if (std::holds_alternative<Loading>(p) == on_decode_thread) {
                fixtures::fail_allocations_from(0);
                throw std::bad_alloc();
            }
        });
        fixtures::fail_allocations_from(fixtures::no_failures);
        ASSERT_FALSE(s.has_value()) << on_decode_thread;
        EXPECT_EQ(fmt::format("{:#}", s.error()), "out of memory") << on_decode_thread;
    }
}

// A reader thread that runs out of memory for good, with none left even to
// name its frame, still hands its fault to the export, which fails with it
// rather than for frames that never came, and writes nothing. The reader runs
// out at each of its allocations in turn, up to the first frame it hands
// over: from there on the frame is added while the next is decoded, and the
// two share the worker pool.
TEST(Export, AReaderOutOfMemoryFailsTheExportWithItsFault) {
    const fixtures::TempDir dir;
    fixtures::write_stack(dir.path(), 3);
    const auto s = stack::load(dir.path(), [](const LoadProgress&) {});
    ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());

    std::size_t place = 1;
    for (;; ++place) {
        ASSERT_LT(place, 100000u) << "the first frame never came";
        const fixtures::TempDir out;
        std::vector<std::string> statuses;
        fixtures::exhaust_the_next_thread_at(place);
        const auto done = exporting::export_tiff(Edit::make(*s), *s, out.path() / "x.tif",
                                                 [&](const std::string& t) { statuses.push_back(t); });
        fixtures::exhaust_the_next_thread_at(0);
        if (!statuses.empty()) {
            break;
        }
        ASSERT_FALSE(done.has_value()) << "place " << place;
        EXPECT_EQ(fmt::format("{:#}", done.error()), "out of memory") << "place " << place;
        EXPECT_TRUE(fs::is_empty(out.path())) << "place " << place;
    }
    EXPECT_GT(place, 1u);
}

}  // namespace
