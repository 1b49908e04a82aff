// The export's reader thread out of memory for good: a program of its own,
// as the allocations made to fail replace the global allocation functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

// A reader thread that runs out of memory even for the error of its frame
// ends without a word, closing the channel; the export then fails for the
// frames that never came rather than writing what it has. The reader runs out
// at each of its allocations in turn, up to the first frame it hands over:
// from there on the frame is added while the next is decoded, and the two
// share the worker pool.
TEST(Export, AReaderThatEndsWithoutAWordFailsTheExport) {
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
        EXPECT_EQ(fmt::format("{:#}", done.error()), "decoding stopped early") << "place " << place;
        EXPECT_TRUE(fs::is_empty(out.path())) << "place " << place;
    }
    EXPECT_GT(place, 1u);
}

}  // namespace
