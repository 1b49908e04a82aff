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
// frames that never came rather than writing what it has.
TEST(Export, AReaderThatEndsWithoutAWordFailsTheExport) {
    const fixtures::TempDir dir;
    // The frames' paths are of a length that only the reader's copy of a
    // path allocates, well beyond the short strings kept inline.
    fs::path folder = dir.path();
    while (folder.native().size() < 640) {
        folder /= std::string(std::min<std::size_t>(200, 640 - folder.native().size()), 'd');
    }
    fs::create_directories(folder);
    fixtures::write_stack(folder, 3);
    const auto s = stack::load(folder, [](const LoadProgress&) {});
    ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    const std::size_t path_length = s->frames.front().path.native().size();

    const fixtures::TempDir out;
    std::vector<std::string> statuses;
    fixtures::exhaust_the_thread_allocating(path_length + 1);
    const auto done = exporting::export_tiff(Edit::make(*s), *s, out.path() / "x.tif",
                                             [&](const std::string& t) { statuses.push_back(t); });
    fixtures::exhaust_the_thread_allocating(0);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(fmt::format("{:#}", done.error()), "decoding stopped early");
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(fs::is_empty(out.path()));
}

}  // namespace
