#include <gtest/gtest.h>

#include <limits>

#include "core/selection.hpp"

using namespace quorel::core;

TEST(BlendPair, HoldsPositionsToTheStack) {
    struct Row {
        double index;
        std::size_t count;
        BlendPair expected;
    };
    const Row rows[] = {
        {2.25, 5, {2, 3, 0.25f}}, {4.0, 5, {4, 4, 0.0f}}, {3.7, 4, {3, 3, 0.0f}},
        {-1.5, 5, {0, 1, 0.0f}},  {0.5, 0, {0, 0, 0.0f}}, {0.5, 1, {0, 0, 0.0f}},
        {3.999, 5, {3, 4, static_cast<float>(3.999 - 3.0)}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(blend_pair(r.index, r.count), r.expected) << r.index << " of " << r.count;
    }
}

TEST(SelectionIndex, PullsTowardsTheTargetWithinTheBand) {
    struct Row {
        double index;
        bool limited;
        double target;
        double range;
        std::size_t count;
        double expected;
    };
    const Row rows[] = {
        {5, true, 9, 2, 10, 7},    // held to the top of the band
        {5, true, 1, 2, 10, 3},    // held to the bottom of the band
        {5, true, 9, 0, 10, 5},    // no band: the target is ignored
        {5, true, 9, -1, 10, 5},
        {5, false, 9, 2, 10, 5},   // no depth map
        {5, true, 4, 2, 10, 4},    // inside the band
        {12, false, 0, 0, 10, 9},  // held to the stack
        {-3, false, 0, 0, 10, 0},
        {8, true, 20, 5, 10, 9},   // band reaches past the last frame
        {0.5, false, 0, 0, 0, 0},  // empty stack
    };
    for (const Row& r : rows) {
        EXPECT_EQ(selection_index(r.index, r.limited, r.target, r.range, r.count), r.expected)
            << r.index << " " << r.limited << " " << r.target << " " << r.range;
    }
}
