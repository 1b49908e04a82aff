/*
 * Checks FocusTable: per-frame focus distances become dioptres (1 / distance, infinity → 0) in
 * frame order, and position_at and index_at convert between fractional frame indices and
 * positions, clamping at both ends. index_at works for rising or falling tables. equal_steps makes
 * a table whose positions are the frame indices themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/focus.hpp"

using namespace quorel::core;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Marks the table as coming from metadata, as from_distances does.
FocusTable table(std::vector<double> positions) {
    return FocusTable{std::move(positions), true};
}

}  // namespace

TEST(FocusTable, FromDistancesTakesDioptresOfMonotonicDistances) {
    // 2 m → 0.5, 1 m → 1, 0.5 m → 2, kept in frame order.
    const std::vector<std::optional<double>> good{2.0, 1.0, 0.5};
    const auto t = FocusTable::from_distances(good);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->from_metadata);
    EXPECT_EQ(t->positions, (std::vector<double>{0.5, 1.0, 2.0}));

    const std::vector<std::optional<double>> far{inf, 2.0};
    ASSERT_TRUE(FocusTable::from_distances(far).has_value());
    EXPECT_EQ(FocusTable::from_distances(far)->positions, (std::vector<double>{0.0, 0.5}));
}

TEST(FocusTable, FromDistancesRefusesWhatCannotOrderTheStack) {
    // Refused cases: equal neighbours, fewer than two frames, a missing distance, zero, negative
    // or NaN distances, and a sequence that changes direction.
    const std::vector<std::vector<std::optional<double>>> refused{
        {1.0, 1.0},
        {1.0},
        {},
        {1.0, std::nullopt},
        {0.0, 1.0},
        {-1.0, 1.0},
        {std::nan(""), 1.0},
        {1.0, 2.0, 1.5},
    };
    for (const auto& d : refused) {
        EXPECT_FALSE(FocusTable::from_distances(d).has_value()) << d.size() << " distances";
    }
}

TEST(FocusTable, PositionAtInterpolatesAndHolds) {
    const FocusTable t = table({0.5, 1.0, 2.0});
    struct Row {
        double index, expected;
    };
    // Index 0.5 lies half-way between 0.5 and 1, giving 0.75. Indices outside the range hold the
    // end values, and NaN gives the first.
    for (const Row r : {Row{1.5, 1.5}, Row{7, 2}, Row{-1, 0.5}, Row{0.5, 0.75}, Row{2, 2},
                        Row{std::nan(""), 0.5}}) {
        EXPECT_EQ(t.position_at(r.index), r.expected) << r.index;
    }
    // An empty table answers 0 and a single entry always answers its own value.
    EXPECT_EQ(FocusTable{}.position_at(1.0), 0.0);
    EXPECT_EQ(table({3.0}).position_at(5.0), 3.0);
}

TEST(FocusTable, IndexAtInvertsAscendingAndDescendingTables) {
    struct Row {
        std::vector<double> positions;
        double position, expected;
    };
    // Descending table: 1.5 lies half-way between index 0 (2) and index 1 (1), giving 0.5.
    // Positions past either end clamp to index 0 or 2.
    const Row rows[] = {
        {{0.5, 1, 2}, 1.5, 1.5}, {{0.5, 1, 2}, 0.75, 0.5}, {{0.5, 1, 2}, 5, 2},
        {{0.5, 1, 2}, 0.1, 0},   {{0.5, 1, 2}, 1, 1},      {{0.5, 1, 2}, std::nan(""), 0},
        {{2, 1, 0.5}, 1.5, 0.5}, {{2, 1, 0.5}, 1, 1},      {{2, 1, 0.5}, 3, 0},
        {{2, 1, 0.5}, 0.1, 2},   {{2, 1, 0.5}, 0.75, 1.5},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(table(r.positions).index_at(r.position), r.expected)
            << r.positions.front() << "… at " << r.position;
    }
}

TEST(FocusTable, EqualStepsAreFrameIndices) {
    const FocusTable t = FocusTable::equal_steps(5);
    EXPECT_FALSE(t.from_metadata);
    EXPECT_EQ(t.index_at(2.5), 2.5);
    EXPECT_EQ(t.index_at(-1), 0.0);
    EXPECT_EQ(t.index_at(9), 4.0);
    for (double i : {0.0, 1.25, 3.5, 4.0}) {
        EXPECT_EQ(t.position_at(i), i);
    }
    // One frame leaves only index 0.
    EXPECT_EQ(FocusTable::equal_steps(1).index_at(0.7), 0.0);
}
