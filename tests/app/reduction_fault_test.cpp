// A frame's reductions out of memory one at a time: in the program of the
// allocations made to fail, as they replace the global allocation functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/stack.hpp"
#include "io/read.hpp"
#include "stack_fixture.hpp"
#include "support/failing_allocations.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorel;
using namespace quorel::app;

// The reduction on the decode thread itself (the last of the three, which
// the thread runs while the pool takes the other two) runs out of memory
// while the others still read the frame. The frame fails naming its file,
// and the frame's samples outlive every reduction that reads them: under
// AddressSanitizer a read after they are freed ends the test.
TEST(StackLoad, AReductionOutOfMemoryFailsItsFrameOnceTheOthersAreDone) {
    const fixtures::TempDir dir;
    fixtures::write_stack(dir.path(), 2, 960, 720);
    std::vector<Frame> frames;
    for (const char* name : {"frame_00.tif", "frame_01.tif"}) {
        auto header = io::read_header((dir.path() / name).string());
        ASSERT_TRUE(header.has_value());
        frames.push_back(Frame{std::move(*header), dir.path() / name});
    }
    // The second frame is decoded over the first one's samples, so from the
    // first frame's report on, this thread allocates this much only for a
    // reduction: every grid of these frames is larger.
    constexpr std::size_t kReductionBytes = 256 * 1024;
    DecodeCounters counters;
    const auto results = decode_frames(frames, counters, [](const LoadProgress&) {
        fixtures::fail_allocations_from(kReductionBytes);
    });
    fixtures::fail_allocations_from(fixtures::no_failures);

    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].value.has_value());
    ASSERT_FALSE(results[1].value.has_value());
    EXPECT_EQ(fmt::format("{:#}", results[1].value.error()), "frame_01.tif: out of memory");
}

}  // namespace
