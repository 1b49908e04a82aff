/*
 * Checks focus_energy and the EnergyMap it returns on synthetic grey frames. The checks cover the
 * log code of an energy, the grid of cells (its block factor taken from the longest side), the
 * energy of stripes, noise and smooth detail, and the hot or dead candidate pixels. They also
 * cover the frames' empty and edge cases and bilinear sampling of the map. grey builds every
 * frame, sample by sample, from a function of the pixel position, and spots lays marks on a
 * mid-grey field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "align/luma.hpp"
#include "depth/energy.hpp"

using namespace quorel::depth;
using quorel::core::RgbImage16;

namespace {

// A grey image whose pixel (x, y) has all three samples at(x, y).
RgbImage16 grey(std::uint32_t w, std::uint32_t h,
                const std::function<std::uint16_t(std::uint32_t, std::uint32_t)>& at) {
    std::vector<std::uint16_t> s;
    // Widening w before the multiply keeps w · h · 3 out of 32-bit arithmetic; each pixel takes
    // three equal samples.
    s.reserve(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint16_t v = at(x, y);
            s.insert(s.end(), {v, v, v});
        }
    }
    return RgbImage16::from_samples(w, h, std::move(s)).value();
}

// Grey 0.5 everywhere but at the listed pixels.
RgbImage16 spots(std::uint32_t w, std::uint32_t h,
                 std::vector<std::pair<Point, std::uint16_t>> marks) {
    return grey(w, h, [&](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
        // When a position is marked twice, the first mark in the list wins.
        for (const auto& [p, v] : marks) {
            if (p.x == x && p.y == y) {
                return v;
            }
        }
        // 32768 is the mid grey the marks stand out from.
        return 32768;
    });
}

constexpr std::uint16_t kBright = 32768 + 4000;  // +0.061 in luma
constexpr std::uint16_t kFaint = 32768 + 3900;   // +0.0595: not enough
// Mirrors kBright below the grey, so a dead pixel must be found by the same contrast as a hot one.
constexpr std::uint16_t kDark = 32768 - 4000;

}  // namespace

TEST(EnergyCode, IsTheRoundedScaledLogarithm) {
    struct Row {
        float energy;
        std::uint16_t code;
    };
    // Between 1 and 16 the energy doubles four times and the code rises 8192, 2048 per doubling;
    // zero codes to 0 and a huge energy clamps to 65535.
    for (const Row r : {Row{0.0f, 0}, Row{1.0f, 40960}, Row{0.0001f, 13775}, Row{16.0f, 49152},
                        Row{1e30f, 65535}}) {
        EXPECT_EQ(energy_code(r.energy), r.code) << r.energy;
    }
}

TEST(FocusEnergy, AConstantFrameHasNoEnergyAndNoCandidates) {
    const EnergyMap map =
        focus_energy(grey(30, 20, [](auto, auto) -> std::uint16_t { return 20000; }), 2400);
    EXPECT_EQ(map.width, 30u);
    EXPECT_EQ(map.height, 20u);
    EXPECT_EQ(map.scale, 1u);
    // At max side 2400 the 30 × 20 frame needs no blocks, so there is one cell per pixel: 600
    // cells, all zero.
    EXPECT_EQ(map.energy, std::vector<std::uint16_t>(600, 0));
    EXPECT_TRUE(map.candidates.empty());
    EXPECT_TRUE(map.defect_cells.empty());
}

TEST(FocusEnergy, StripesOfPeriodFourHaveEnergyOneInsideTheGrid) {
    // Luma 0,0,1,1,… smooths to 0.25,0.25,0.75,0.75,…, whose second
    // differences at distance 2 are ±1 everywhere: e = 1 in every pixel away
    // from the clamped edges, so every interior cell codes to 40960, in either
    // orientation and for any block factor.
    struct Row {
        bool vertical_stripes;
        std::uint32_t max_side, g;
    };
    for (const Row r :
         {Row{true, 2400, 1}, Row{false, 2400, 1}, Row{true, 24, 2}, Row{false, 16, 3}}) {
        const std::uint32_t w = 48, h = 36;
        const EnergyMap map =
            focus_energy(grey(w, h,
                              [&](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
                                  // x / 2 % 2 yields 0, 0, 1, 1, 0, … so each stripe is two pixels
                                  // wide and the period is four.
                                  return ((r.vertical_stripes ? x : y) / 2) % 2 == 1 ? 65535 : 0;
                              }),
                         r.max_side);
        // 48 × 36 with max side 24 gives g = 2 and with max side 16 gives g = 3, so the same
        // stripes are tested at three block factors.
        ASSERT_EQ(map.scale, r.g);
        for (std::uint32_t v = 0; v < map.height; ++v) {
            for (std::uint32_t u = 0; u < map.width; ++u) {
                // Cells whose 3 × 3 neighbourhood keeps 3 pixels from the edge.
                const bool interior = (u - 1) * r.g >= 3 && (u + 2) * r.g + 3 <= w &&
                                      (v - 1) * r.g >= 3 && (v + 2) * r.g + 3 <= h && u > 0 &&
                                      v > 0;
                if (interior) {
                    EXPECT_EQ(map.energy[v * map.width + u], 40960)
                        << u << ", " << v << " g " << r.g;
                }
            }
        }
        EXPECT_TRUE(map.candidates.empty());
    }
}

TEST(FocusEnergy, CodesMoveWithTheDetailWhereverItSitsInTheRow) {
    // A patch of noise on a flat frame 24 cells wide, one cell a pixel (g = 1),
    // shifted right by 0 … 10 pixels: every code moves with it, whether its
    // cell is read with seven others (cells 1 … 16 of a row) or alone.
    const std::uint32_t w = 24, h = 12;
    const auto patch = [&](std::uint32_t shift) {
        return grey(w, h, [&](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
            // The noise hash depends on x − shift, so the whole patch moves rigidly while the flat
            // grey around it stays put.
            if (x < 6 + shift || x >= 10 + shift || y < 3 || y >= 9) {
                return 32768;
            }
            const std::uint32_t k = (x - shift) * 31 + y * 17;
            return static_cast<std::uint16_t>((k * 2654435761u) >> 16);
        });
    };
    const EnergyMap still = focus_energy(patch(0), 2400);
    ASSERT_EQ(still.width, w);
    for (std::uint32_t shift = 1; shift <= 10; ++shift) {
        const EnergyMap moved = focus_energy(patch(shift), 2400);
        for (std::uint32_t v = 0; v < h; ++v) {
            // u runs 2 … 12 and shift reaches 10, so u + shift is at most 22 and every compared
            // cell lies inside the 24-cell row.
            for (std::uint32_t u = 2; u < 13; ++u) {
                ASSERT_EQ(moved.energy[v * w + u + shift], still.energy[v * w + u])
                    << "cell " << u << ", " << v << " moved " << shift;
            }
        }
    }
}

TEST(FocusEnergy, SharperDetailHasMoreEnergy) {
    const auto sharp = focus_energy(grey(40, 40,
                                         [](std::uint32_t x, std::uint32_t) -> std::uint16_t {
                                             return (x / 2) % 2 ? 40000 : 20000;
                                         }),
                                    2400);
    const auto soft =
        focus_energy(grey(40, 40,
                          [](std::uint32_t x, std::uint32_t) -> std::uint16_t {
                              // Same 10000 amplitude as the square wave but a period of about 15.7
                              // pixels, so its curvature, and energy, is lower yet still positive.
                              return static_cast<std::uint16_t>(30000 + 10000 * std::sin(x * 0.4));
                          }),
                     2400);
    // Cell (20, 20) sits mid-frame at g = 1, away from edge effects in both images.
    EXPECT_GT(sharp.energy[20 * 40 + 20], soft.energy[20 * 40 + 20]);
    EXPECT_GT(soft.energy[20 * 40 + 20], 0);
}

TEST(FocusEnergy, CandidatesDifferByMoreThanTheContrastFromAllFourNeighboursAtDistanceTwo) {
    struct Row {
        const char* name;
        std::uint32_t w, h;
        std::vector<std::pair<Point, std::uint16_t>> marks;
        std::vector<Point> candidates;
    };
    // In the 2 × 2 cluster each pixel's four neighbours at distance 2 lie outside the cluster, so
    // all four are found. In three of four, (5, 4) and (7, 4) see each other at distance 2 with no
    // difference, so neither qualifies.
    const std::vector<Row> rows = {
        {"hot pixel", 12, 10, {{{5, 4}, kBright}}, {{5, 4}}},
        {"dead pixel", 12, 10, {{{5, 4}, kDark}}, {{5, 4}}},
        {"faint pixel", 12, 10, {{{5, 4}, kFaint}}, {}},
        // Bright too, but one neighbour at distance 2 is as bright.
        {"three of four", 12, 10, {{{5, 4}, kBright}, {{7, 4}, kBright}}, {}},
        {"bright 2 × 2 cluster",
         12,
         10,
         {{{5, 4}, kBright}, {{6, 4}, kBright}, {{5, 5}, kBright}, {{6, 5}, kBright}},
         {{5, 4}, {6, 4}, {5, 5}, {6, 5}}},
        // Columns 0, 1, W − 2, W − 1 and rows 0 and H − 1 are never tested;
        // rows 1 and H − 2 are.
        {"outer columns and rows",
         12,
         10,
         {{{1, 4}, kBright},
          {{10, 4}, kBright},
          {{5, 0}, kBright},
          {{6, 9}, kBright},
          {{3, 1}, kBright},
          {{8, 8}, kBright},
          {{2, 5}, kBright},
          {{9, 6}, kBright}},
         {{3, 1}, {2, 5}, {9, 6}, {8, 8}}},
        {"narrower than five", 4, 10, {{{2, 4}, kBright}}, {}},
    };
    for (const Row& r : rows) {
        const EnergyMap map = focus_energy(spots(r.w, r.h, r.marks), 2400);
        EXPECT_EQ(map.candidates, r.candidates) << r.name;
    }
}

TEST(FocusEnergy, CandidatesOfAllGridRowsComeInRasterOrder) {
    // Enough rows to be split over many tasks; every 7th pixel of every 5th
    // row (away from each other and from the edges) is hot.
    std::vector<Point> expected;
    // Built row by row, left to right, the order the candidates must come back in.
    for (std::uint32_t y = 5; y < 395; y += 5) {
        for (std::uint32_t x = 5 + y % 7; x < 295; x += 7) {
            expected.push_back({x, y});
        }
    }
    const RgbImage16 image = grey(300, 400, [&](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
        // The same condition as the loop above, so the image marks exactly the expected pixels,
        // each at least 5 apart from the others.
        return y % 5 == 0 && y >= 5 && y < 395 && x >= 5 + y % 7 && x < 295 &&
                       (x - 5 - y % 7) % 7 == 0
                   ? kBright
                   : 32768;
    });
    EXPECT_EQ(focus_energy(image, 2400).candidates, expected);
}

TEST(FocusEnergy, PixelsBeyondTheLastWholeCellAreNotTested) {
    // 17 × 13 with max side 4: g = 5, a 3 × 2 grid over columns 0 … 14 and
    // rows 0 … 9. Column 14 and row 9 are inside, column 15 and row 10 not.
    const EnergyMap map = focus_energy(
        spots(17, 13,
              {{{14, 5}, kBright}, {{7, 9}, kBright}, {{15, 5}, kBright}, {{7, 10}, kBright}}),
        4);
    ASSERT_EQ(map.scale, 5u);
    ASSERT_EQ(map.width, 3u);
    ASSERT_EQ(map.height, 2u);
    // (14, 5) precedes (7, 9) because row 5 comes before row 9.
    EXPECT_EQ(map.candidates, (std::vector<Point>{{14, 5}, {7, 9}}));
}

TEST(FocusEnergy, SharesItsCellsWithTheLuminanceImage) {
    struct Row {
        std::uint32_t w, h, max_side;
    };
    // Landscape and portrait sizes, a very short frame and a max side of 0 all must give the same
    // grid as luminance.
    for (const Row r : {Row{61, 40, 20}, Row{40, 61, 20}, Row{50, 7, 4}, Row{33, 33, 0}}) {
        const RgbImage16 image = grey(r.w, r.h, [](std::uint32_t x, std::uint32_t y) {
            return static_cast<std::uint16_t>(100 * x + 7 * y);
        });
        const EnergyMap map = focus_energy(image, r.max_side);
        const quorel::align::LumaImage luma = quorel::align::luminance(image, r.max_side);
        EXPECT_EQ(map.scale, quorel::align::block_factor(r.w, r.h, r.max_side));
        EXPECT_EQ(map.width, luma.width) << r.w << "x" << r.h;
        EXPECT_EQ(map.height, luma.height) << r.w << "x" << r.h;
        EXPECT_EQ(map.energy.size(), luma.data.size());
    }
}

TEST(FocusEnergy, EmptyFramesGiveMapsWithoutCells) {
    struct Row {
        std::uint32_t w, h;
    };
    for (const Row r : {Row{0, 7}, Row{7, 0}, Row{0, 0}}) {
        // A zero width or height with no samples is a valid image whose map keeps the given size
        // but holds no cells.
        const EnergyMap map = focus_energy(RgbImage16::from_samples(r.w, r.h, {}).value(), 2400);
        EXPECT_EQ(map.width, r.w);
        EXPECT_EQ(map.height, r.h);
        EXPECT_TRUE(map.energy.empty());
        EXPECT_TRUE(map.candidates.empty());
        // Sampling a map without cells gives 0 rather than reading any cell.
        EXPECT_EQ(map.sample(0.0, 0.0), 0.0f);
    }
}

TEST(EnergyMap, SampleInterpolatesBetweenCellCentresAndClampsOutside) {
    EnergyMap map;
    map.width = 3;
    map.height = 2;
    map.energy = {2048, 4096, 6144, 8192, 10240, 12288};  // 1 … 6 after / 2048
    struct Row {
        double x, y;
        float value;
    };
    // Tracing (1.25, 0.75): row 0 gives 2 + 0.25 · 1 = 2.25, row 1 gives 5.25, and 0.75 of the way
    // between them is 4.5. Outside points clamp to the nearest cell, so (9, 0) reads cell (2, 0),
    // which is 3.
    const Row rows[] = {
        {0.0, 0.0, 1.0f},   {2.0, 1.0, 6.0f}, {1.0, 0.0, 2.0f},  // cell centres
        {0.5, 0.0, 1.5f},   {0.0, 0.5, 2.5f}, {1.5, 0.5, 4.0f},  // between them
        {-3.0, -1.0, 1.0f}, {9.0, 0.0, 3.0f}, {2.5, 4.0, 6.0f},  // outside: nearest edge
        {1.25, 0.75, 4.5f},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(map.sample(r.x, r.y), r.value) << r.x << ", " << r.y;
    }
}
