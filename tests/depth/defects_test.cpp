#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/geometry.hpp"
#include "depth/defects.hpp"
#include "depth/energy.hpp"

using namespace quorel::depth;
using quorel::core::ImageGeometry;
using quorel::core::RgbImage16;
using quorel::core::Similarity;

namespace {

constexpr std::uint32_t kWidth = 2000;
constexpr std::uint32_t kHeight = 1500;
constexpr double kPixel = 1.0 / 1000.0;  // one full-resolution pixel, normalised

// n frames of 2000 × 1500 on a 3 × 3 grid (666 × 500 cells), each frame
// listing the given candidates.
std::vector<EnergyMap> maps(std::size_t n, const std::vector<Point>& candidates) {
    EnergyMap map;
    map.width = kWidth / 3;
    map.height = kHeight / 3;
    map.scale = 3;
    map.candidates = candidates;
    return std::vector<EnergyMap>(n, map);
}

// Frame f shifted by `step` pixels per frame: every neighbour has moved.
std::vector<Similarity> drifting(std::size_t n, double step = 10.0) {
    std::vector<Similarity> s;
    for (std::size_t f = 0; f < n; ++f) {
        s.push_back({1.0, 0.0, step * kPixel * static_cast<double>(f), 0.0});
    }
    return s;
}

// n frames of which only frame `moved` is shifted (by 20 pixels): only that
// frame sees every neighbour move; the others each see one neighbour move.
std::vector<Similarity> one_moved(std::size_t n, std::size_t moved) {
    std::vector<Similarity> s(n, Similarity::identity());
    s[moved].tx = 20.0 * kPixel;
    return s;
}

std::vector<std::uint32_t> cells(std::uint32_t left, std::uint32_t right, std::uint32_t top,
                                 std::uint32_t bottom, std::uint32_t width) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t y = top; y <= bottom; ++y) {
        for (std::uint32_t x = left; x <= right; ++x) {
            out.push_back(y * width + x);
        }
    }
    return out;
}

SensorDefects one_frame(std::vector<Point> pixels) {
    SensorDefects defects;
    defects.frames.push_back(std::move(pixels));
    return defects;
}

RgbImage16 numbered(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint16_t> s;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint16_t>(x + 10 * y);
            s.insert(s.end(),
                     {v, static_cast<std::uint16_t>(2 * v), static_cast<std::uint16_t>(1000 + v)});
        }
    }
    return RgbImage16::from_samples(w, h, std::move(s)).value();
}

}  // namespace

TEST(FixedDefects, ConfirmsACandidateEveryUsefulNeighbourShowsUpToTheTolerance) {
    // Frame 8 of 17 has 16 neighbours, frame 6 of 13 has 12; all of them move.
    // With 12 or fewer useful neighbours every one must show the pixel; with
    // 16, four may miss.
    struct Row {
        std::size_t frames, frame, misses;
        bool confirmed;
    };
    const Row rows[] = {
        {13, 6, 0, true},  {13, 6, 1, false}, {17, 8, 4, true},
        {17, 8, 5, false}, {7, 3, 0, true},  // six useful neighbours suffice
        {6, 2, 0, false},                    // five do not
    };
    const Point pixel{700, 300};
    for (const Row& r : rows) {
        auto energies = maps(r.frames, {pixel});
        // The misses are the farthest neighbours: removing any would do.
        std::size_t removed = 0;
        for (std::size_t f = 0; f < r.frames && removed < r.misses; ++f) {
            if (f != r.frame) {
                energies[f].candidates.clear();
                ++removed;
            }
        }
        const auto confirmed =
            fixed_defects(energies, drifting(r.frames), r.frame, kWidth, kHeight);
        EXPECT_EQ(confirmed, r.confirmed ? std::vector<Point>{pixel} : std::vector<Point>{})
            << r.frames << " frames, " << r.misses << " misses";
    }
}

TEST(FixedDefects, NeighboursThatShowThePixelWithinTwoPixelsCount) {
    struct Row {
        Point shown;
        bool confirmed;
    };
    const Row rows[] = {
        {{702, 298}, true}, {{698, 302}, true}, {{703, 300}, false}, {{700, 297}, false}};
    for (const Row& r : rows) {
        auto energies = maps(9, {r.shown});
        // Other candidates around it in raster order must not hide or fake it.
        energies[0].candidates = {{10, 290}, r.shown, {900, 302}, {700, 303}};
        energies[4].candidates = {{700, 300}};
        const auto confirmed = fixed_defects(energies, drifting(9), 4, kWidth, kHeight);
        EXPECT_EQ(confirmed.size(), r.confirmed ? 1u : 0u) << r.shown.x << ", " << r.shown.y;
    }
}

TEST(FixedDefects, NothingIsConfirmedWithoutMovementOrWithSixFramesOrFewer) {
    const Point pixel{700, 300};
    struct Row {
        const char* name;
        std::size_t frames;
        std::vector<Similarity> similarities;
    };
    const Row rows[] = {
        {"still frames", 20, std::vector<Similarity>(20, Similarity::identity())},
        {"moved by 6 pixels only", 20, drifting(20, 6.0 / 8.0)},  // the farthest moved 6
        {"six frames", 6, drifting(6)},
    };
    for (const Row& r : rows) {
        auto energies = maps(r.frames, {pixel});
        const SensorDefects defects =
            mark_sensor_defects(energies, r.similarities, kWidth, kHeight);
        EXPECT_EQ(defects.most_in_a_frame(), 0u) << r.name;
    }
}

TEST(MarkSensorDefects, ADefectIsRepairedInTheFramesWithinSixteenOfItsConfirmation) {
    // Only frame 20 moved, so only frame 20 has enough useful neighbours.
    const Point pixel{100, 50};
    auto energies = maps(60, {pixel});
    const SensorDefects defects = mark_sensor_defects(energies, one_moved(60, 20), kWidth, kHeight);
    ASSERT_EQ(defects.frames.size(), 60u);
    for (std::size_t b = 0; b < 60; ++b) {
        const bool listed = b >= 4 && b <= 36;
        EXPECT_EQ(defects.frames[b], listed ? std::vector<Point>{pixel} : std::vector<Point>{})
            << b;
        EXPECT_EQ(energies[b].defect_cells.empty(), !listed) << b;
    }
    EXPECT_EQ(defects.most_in_a_frame(), 1u);
}

TEST(MarkSensorDefects, MarksTheCellsUnderTheWidenedNeighbourhoodOfEachPixel) {
    // g = 3 on a 666 × 500 grid.
    struct Row {
        Point pixel;
        std::uint32_t left, right, top, bottom;
    };
    const Row rows[] = {
        {{100, 50}, 31, 35, 14, 19},
        {{1, 1}, 0, 2, 0, 2},
        {{1999, 1499}, 664, 665, 497, 499},  // beyond the last whole cell
        {{6, 3}, 0, 4, 0, 3},
    };
    for (const Row& r : rows) {
        auto energies = maps(9, {r.pixel});
        mark_sensor_defects(energies, one_moved(9, 4), kWidth, kHeight);
        EXPECT_EQ(energies[4].defect_cells, cells(r.left, r.right, r.top, r.bottom, 666))
            << r.pixel.x << ", " << r.pixel.y;
    }
}

TEST(MarkSensorDefects, ListsAreSortedWithoutRepeatsAndCellsMerged) {
    // Both pixels confirmed in frames 3 … 5; listed in raster order once each.
    const std::vector<Point> candidates{{1500, 40}, {100, 50}};
    auto energies = maps(9, candidates);
    const SensorDefects defects = mark_sensor_defects(energies, drifting(9), kWidth, kHeight);
    for (std::size_t b = 0; b < 9; ++b) {
        EXPECT_EQ(defects.frames[b], (std::vector<Point>{{1500, 40}, {100, 50}})) << b;
    }
    auto expected = cells(31, 35, 14, 19, 666);
    const auto second = cells(497, 502, 11, 15, 666);
    expected.insert(expected.end(), second.begin(), second.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(energies[0].defect_cells, expected);
}

TEST(SensorDefects, RepairAveragesTheGoodPixelsOfTheWindow) {
    const RgbImage16 original = numbered(10, 10);
    // The corner pixel's bad set is the 2 × 2 corner block; its 4 × 4 window
    // holds 12 good pixels with Σ(x + 10y) = 264 − 22 = 242, so R = 242 / 12.
    RgbImage16 image = original;
    one_frame({{0, 0}}).repair(0, image);
    EXPECT_EQ(image.pixel(0, 0), (std::array<std::uint16_t, 3>{20, 40, 1020}));
    // (1, 1) is bad too: window 0 … 4 × 0 … 4 less the 4 bad pixels.
    // Σ(x + 10y) over 5 × 5 = 550, less 22: 528 / 21 = 25.14.
    EXPECT_EQ(image.pixel(1, 1), (std::array<std::uint16_t, 3>{25, 50, 1025}));
    EXPECT_EQ(image.pixel(2, 2), original.pixel(2, 2));
    EXPECT_EQ(image.pixel(2, 0), original.pixel(2, 0));

    // Replacements come from the unrepaired image: two listed pixels side by
    // side give the same result whatever the order of their visits.
    RgbImage16 pair = original;
    one_frame({{4, 4}, {5, 4}}).repair(0, pair);
    RgbImage16 reversed = original;
    one_frame({{5, 4}, {4, 4}}).repair(0, reversed);
    EXPECT_EQ(pair, reversed);
    EXPECT_NE(pair, original);
}

TEST(SensorDefects, RepairLeavesWhatItCannotOrNeedNotRepair) {
    const RgbImage16 original = numbered(12, 12);
    // A dense 9 × 9 block: the centre's 7 × 7 window holds no good pixel.
    std::vector<Point> block;
    for (std::uint32_t y = 1; y <= 9; ++y) {
        for (std::uint32_t x = 1; x <= 9; ++x) {
            block.push_back({x, y});
        }
    }
    RgbImage16 dense = original;
    one_frame(block).repair(0, dense);
    EXPECT_EQ(dense.pixel(5, 5), original.pixel(5, 5));
    EXPECT_NE(dense.pixel(9, 9), original.pixel(9, 9));  // column 11 is good

    SensorDefects defects = one_frame({});
    defects.frames.push_back({{3, 3}});
    struct Row {
        const char* name;
        std::size_t frame;
    };
    for (const Row r : {Row{"empty list", 0}, Row{"past the last frame", 2}}) {
        RgbImage16 image = original;
        defects.repair(r.frame, image);
        EXPECT_EQ(image, original) << r.name;
    }
    // A listed pixel outside the image touches nothing.
    RgbImage16 image = original;
    one_frame({{12, 5}, {3, 40}}).repair(0, image);
    EXPECT_EQ(image, original);

    EXPECT_EQ(SensorDefects{}.most_in_a_frame(), 0u);
}

TEST(SensorDefects, AHotPixelOnTheSensorIsFoundAndRepairedWhileASpeckOnTheSceneIsNot) {
    // Nine frames of a smooth scene that drifts 8 pixels per frame, each with
    // a hot pixel at the same sensor position and a bright speck that moves
    // with the scene.
    const std::uint32_t w = 160, h = 120;
    const ImageGeometry geometry{w, h};
    const double step = 8.0 / geometry.half_extent();
    const Point hot{40, 30};
    const quorel::core::Vec2 speck{-0.5, 0.2};  // reference coordinates
    std::vector<Similarity> similarities;
    std::vector<RgbImage16> frames;
    std::vector<EnergyMap> energies;
    std::vector<Point> speck_pixels;
    for (std::size_t f = 0; f < 9; ++f) {
        const Similarity s{1.0, 0.0, step * static_cast<double>(f), 0.0};
        similarities.push_back(s);
        const auto at = s.apply(speck.x, speck.y);
        const auto speck_px = geometry.from_normalized(at.x, at.y);
        const Point sp{static_cast<std::uint32_t>(speck_px.x),
                       static_cast<std::uint32_t>(speck_px.y)};
        speck_pixels.push_back(sp);
        std::vector<std::uint16_t> samples;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto p = geometry.pixel_center(x, y);
                // The scene point under pixel p is p − shift.
                const double v = 0.4 + 0.1 * std::sin(6.0 * (p.x - s.tx)) * std::cos(5.0 * p.y);
                std::uint16_t value = static_cast<std::uint16_t>(std::lround(v * 65535));
                if ((x == hot.x && y == hot.y) || (x == sp.x && y == sp.y)) {
                    value = 60000;
                }
                samples.insert(samples.end(), {value, value, value});
            }
        }
        frames.push_back(RgbImage16::from_samples(w, h, std::move(samples)).value());
        energies.push_back(focus_energy(frames.back(), 2400));
        ASSERT_EQ(energies.back().candidates.size(), 2u) << f;
    }
    const SensorDefects defects = mark_sensor_defects(energies, similarities, w, h);
    for (std::size_t f = 0; f < 9; ++f) {
        EXPECT_EQ(defects.frames[f], std::vector<Point>{hot}) << f;
        RgbImage16 repaired = frames[f];
        defects.repair(f, repaired);
        EXPECT_LT(repaired.pixel(hot.x, hot.y)[0], 0.55 * 65535) << f;
        EXPECT_EQ(repaired.pixel(speck_pixels[f].x, speck_pixels[f].y)[0], 60000) << f;
    }
}
