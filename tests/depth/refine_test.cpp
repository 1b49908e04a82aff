#include "depth/refine.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::depth {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TotalLess, OrdersNegativeNaNInfinitiesZerosAndPositiveNaN) {
    std::vector<float> v{kNaN, 1.0f, 0.0f, -kInf, -0.0f, kInf, -kNaN, -1.0f};
    std::sort(v.begin(), v.end(), total_less);
    EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
    EXPECT_EQ(v[1], -kInf);
    EXPECT_EQ(v[2], -1.0f);
    EXPECT_TRUE(v[3] == 0.0f && std::signbit(v[3]));
    EXPECT_TRUE(v[4] == 0.0f && !std::signbit(v[4]));
    EXPECT_EQ(v[5], 1.0f);
    EXPECT_EQ(v[6], kInf);
    EXPECT_TRUE(std::isnan(v[7]) && !std::signbit(v[7]));
}

TEST(KthSmallest, PicksWhatAFullSelectionPicksForEveryRank) {
    // Sizes on both sides of the counted path's limit and of its groups of
    // four or eight; values from a narrow range (many ties) and the extreme keys.
    std::mt19937 random(7);
    for (const std::size_t n :
         {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 18u, 20u, 25u, 63u, 64u, 65u, 100u}) {
        for (const std::int32_t spread : {3, 1000}) {
            std::uniform_int_distribution<std::int32_t> pick(-spread, spread);
            std::vector<std::int32_t> keys(n);
            for (std::size_t i = 0; i < n; ++i) {
                keys[i] = i % 7 == 3   ? std::numeric_limits<std::int32_t>::max()
                          : i % 7 == 5 ? std::numeric_limits<std::int32_t>::min()
                                       : pick(random);
            }
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<std::int32_t> sorted = keys;
                std::vector<std::int32_t> scratch = keys;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(kth_smallest(scratch, k), sorted[k]) << "n " << n << " k " << k;
            }
        }
    }
}

TEST(SummedArea, SumsTheWindowClippedToTheGrid) {
    // 4 × 3 grid of the values 1 … 12.
    const SummedArea t = SummedArea::build(4, 3, [](std::size_t i) { return i + 1.0; });
    struct Case {
        std::size_t x, y, r;
        double expected;
    };
    const Case cases[] = {
        {1, 1, 0, 6.0},                    // the cell alone
        {1, 1, 1, 1 + 2 + 3 + 5 + 6 + 7 + 9 + 10 + 11.0},
        {0, 0, 1, 1 + 2 + 5 + 6.0},        // corner: clipped to 2 × 2
        {3, 2, 1, 7 + 8 + 11 + 12.0},      // opposite corner
        {2, 0, 5, 78.0},                   // radius beyond the grid: everything
        {0, 0, SIZE_MAX, 78.0},            // the window's far edge saturates
        {3, 2, SIZE_MAX - 1, 78.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.sum(c.x, c.y, c.r), c.expected) << c.x << "," << c.y << " r=" << c.r;
    }
}

TEST(SummedArea, KeepsSixtyFourBitSums) {
    // 2^24 + 1 is not a 32-bit float: 32-bit sums would lose the 1.
    const std::vector<float> v{16777216.0f, 1.0f, 1.0f, 16777216.0f};
    const SummedArea t = SummedArea::build(2, 2, [&](std::size_t i) { return v[i]; });
    EXPECT_EQ(t.sum(0, 0, 0) + t.sum(1, 0, 0), 16777217.0);
    EXPECT_EQ(t.sum(0, 0, 1), 33554434.0);
}

TEST(SummedArea, EveryEntryIsTheEntryAbovePlusTheRowsRunningSum) {
    // Wide and tall enough to be built in many pieces; values whose sums round.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1300, 700}, {1, 900}, {2000, 1}};
    for (const auto& [W, H] : sizes) {
        const auto value = [W](std::size_t i) {
            return 0.1 * static_cast<double>((i * 2654435761u) % 1000) +
                   1e-7 * static_cast<double>(i % W);
        };
        const SummedArea t = SummedArea::build(W, H, value);
        ASSERT_EQ(t.sums.size(), (W + 1) * (H + 1));
        std::vector<double> expected((W + 1) * (H + 1), 0.0);
        for (std::size_t y = 0; y < H; ++y) {
            double running = 0.0;
            for (std::size_t x = 0; x < W; ++x) {
                running += value(y * W + x);
                expected[(y + 1) * (W + 1) + x + 1] = expected[y * (W + 1) + x + 1] + running;
            }
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(t.sums[k], expected[k]) << W << "x" << H << " entry " << k;
        }
    }
}

TEST(Despike, ReplacesOnlyValuesMoreThanTwoFromTheWindowMedian) {
    struct Case {
        float centre;
        float expected;
    };
    const Case cases[] = {
        {7.0f, 7.0f},                                  // exactly 2 above: kept
        {std::nextafter(7.0f, 8.0f), 5.0f},            // just above 2: replaced
        {3.0f, 3.0f},                                  // exactly 2 below: kept
        {std::nextafter(3.0f, 2.0f), 5.0f},
        {kNaN, kNaN},                                  // not comparable: kept
        {-kInf, 5.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> v(25, 5.0f);
        v[12] = c.centre;
        const std::vector<float> out = despike(v, 5, 5);
        for (std::size_t i = 0; i < 25; ++i) {
            const float want = i == 12 ? c.expected : 5.0f;
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[i])) << c.centre;
            } else {
                EXPECT_EQ(out[i], want) << "centre " << c.centre << " cell " << i;
            }
        }
    }
}

TEST(Despike, UsesTheUpperMedianOfClippedWindows) {
    struct Case {
        std::size_t W, H;
        std::vector<float> in, expected;
    };
    const Case cases[] = {
        {1, 1, {9.0f}, {9.0f}},
        // Two values: the median is the element at index 1, the larger.
        {2, 1, {0.0f, 10.0f}, {10.0f, 10.0f}},
        // Windows shrink at the ends: a lone 10 at the end sees [0, 0, 10]...
        {6, 1, {0, 0, 0, 0, 0, 10}, {0, 0, 0, 0, 0, 0}},
        // ...while two 10s hold each other: [0, 0, 10, 10] has the upper median 10.
        {6, 1, {0, 0, 0, 0, 10, 10}, {0, 0, 0, 0, 10, 10}},
        // A 3 × 3 corner window of eight zeros.
        {6, 6, [] { std::vector<float> v(36, 0.0f); v[0] = 10.0f; return v; }(),
         std::vector<float>(36, 0.0f)},
        {0, 3, {}, {}},
        {3, 0, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(despike(c.in, c.W, c.H), c.expected) << c.W << "x" << c.H;
    }
}

TEST(Despike, MatchesTheWindowMedianRuleForEveryKindOfValue) {
    // Depths near, at and across the distance of 2 from each other (where
    // float rounding decides), with zeros of both signs, infinities, NaNs and
    // far spikes, against the rule written out plainly.
    const float kinds[] = {0.0f, -0.0f, 0.1f, 1.9999999f, 2.0f, 2.0000002f, 2.1f, 4.0f, 4.1f,
                           5.0f, 6.0f, 1e30f, -3.0f, kInf, -kInf, kNaN, -kNaN, 7.0f, 7.0f, 7.0f};
    const std::size_t W = 23;
    const std::size_t H = 17;
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kinds) - 1);
    std::uniform_real_distribution<float> smooth(3.0f, 7.0f);
    for (int grid = 0; grid < 30; ++grid) {
        std::vector<float> v(W * H);
        for (float& x : v) {
            x = grid % 2 == 0 ? kinds[pick(rng)] : (pick(rng) < 4 ? kinds[pick(rng)] : smooth(rng));
        }
        const std::vector<float> out = despike(v, W, H);
        for (std::size_t y = 0; y < H; ++y) {
            for (std::size_t x = 0; x < W; ++x) {
                std::vector<float> window;
                for (std::size_t wy = y < 2 ? 0 : y - 2; wy <= std::min(y + 2, H - 1); ++wy) {
                    for (std::size_t wx = x < 2 ? 0 : x - 2; wx <= std::min(x + 2, W - 1); ++wx) {
                        window.push_back(v[wy * W + wx]);
                    }
                }
                std::sort(window.begin(), window.end(), total_less);
                const float m = window[window.size() / 2];
                const float own = v[y * W + x];
                const float want = std::abs(own - m) > 2.0f ? m : own;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[y * W + x]),
                          std::bit_cast<std::uint32_t>(want))
                    << "grid " << grid << " cell " << x << "," << y << ": " << own;
            }
        }
    }
}

TEST(SurfaceCells, SetsCellsSharingTheirValueWithAThirdOfTheConfidentWindow) {
    struct Case {
        std::vector<float> confidence, neighbours;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        // One close cell of three confident ones is a third only in 32-bit floats
        // (3 × 0.33333334f rounds to 1); of four it is not.
        {{1, 1, 1, 1}, {0, 5, 10, 15}, {1, 0, 0, 1}},
        // Unconfident cells are never set and do not count for others.
        {{0.49f, 1, 1, 0.49f}, {0, 5, 10, 15}, {0, 1, 1, 0}},
        // Within 1 counts as the same surface.
        {{1, 1, 1, 1}, {0, 1, 2, 3.5f}, {1, 1, 1, 1}},
        {{0.5f, 0.5f}, {0, 7}, {1, 1}},
    };
    for (const Case& c : cases) {
        const std::size_t W = c.confidence.size();
        EXPECT_EQ(surface_cells(c.confidence, c.neighbours, W, 1), c.expected);
    }
}

TEST(FavourNear, MovesConfidentCellsToTheNearerSurfaceBeyondTwoFrames) {
    // A 5 × 5 grid: columns 0–1 at depth `left`, columns 2–4 at 10.
    struct Case {
        bool near_first;
        float left;
        float column2_confidence;
        float expected[5];  // per column
    };
    const Case cases[] = {
        {true, 3.0f, 1.0f, {3, 3, 3, 10, 10}},    // the far edge pulled to the near surface
        {false, 3.0f, 1.0f, {3, 10, 10, 10, 10}}, // the other way round
        {true, 8.0f, 1.0f, {8, 8, 10, 10, 10}},   // 2 frames apart: nothing moves
        {true, 7.9f, 1.0f, {7.9f, 7.9f, 7.9f, 10, 10}},
        {true, 3.0f, 0.4f, {3, 3, 10, 10, 10}},   // below 0.5: unchanged
        {false, 3.0f, 0.4f, {3, 3, 10, 10, 10}},  // ...and not a surface for others
    };
    for (const Case& c : cases) {
        std::vector<float> depth(25);
        std::vector<float> confidence(25, 1.0f);
        for (std::size_t i = 0; i < 25; ++i) {
            depth[i] = i % 5 < 2 ? c.left : 10.0f;
            if (i % 5 == 2) {
                confidence[i] = c.column2_confidence;
            }
        }
        const std::vector<float> out = favour_near(depth, depth, confidence, 5, 5, c.near_first);
        for (std::size_t i = 0; i < 25; ++i) {
            EXPECT_EQ(out[i], c.expected[i % 5])
                << "near_first " << c.near_first << " left " << c.left << " cell " << i;
        }
    }
}

TEST(FavourNear, StartsFromTheOwnValueAndLooksAtTheNeighbours) {
    // Own values flat at 10; the neighbours show a near surface in column 0.
    const std::vector<float> own(9, 10.0f);
    const std::vector<float> nb{1, 10, 10, 1, 10, 10, 1, 10, 10};
    const std::vector<float> confidence(9, 1.0f);
    const std::vector<float> out = favour_near(own, nb, confidence, 3, 3, true);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 10, 1, 1, 10, 1, 1, 10}));
}

// A 9 × 9 grid: confident cells everywhere but the centre.
struct FillFixture {
    std::vector<float> depth = std::vector<float>(81);
    std::vector<float> confidence = std::vector<float>(81, 1.0f);
    std::vector<float> guides = std::vector<float>(81);
    static constexpr std::size_t kCentre = 40;
};

TEST(FillFeatureless, GivesExactlyTheDepthOfASingleConfidentSurface) {
    for (const float d : {4.3f, 0.1f, 17.77f, 0.0f}) {
        FillFixture f;
        for (std::size_t i = 0; i < 81; ++i) {
            f.depth[i] = d;
            f.guides[i] = 0.01f * static_cast<float>(i % 7);
        }
        f.depth[FillFixture::kCentre] = 2.0f;
        f.confidence[FillFixture::kCentre] = 0.2f;
        f.guides[FillFixture::kCentre] = 0.9f;
        const std::vector<float> out = fill_featureless(f.depth, f.confidence, f.guides, 9, 9);
        EXPECT_EQ(out[FillFixture::kCentre], d);
    }
}

TEST(FillFeatureless, FollowsTheGuideWithinTwoDeviationsOfTheMean) {
    // Confident depths 2 + 4·g with g alternating 0 and 1: mean 4, deviation 2,
    // so predictions are held to 0 … 8.
    struct Case {
        float guide;
        float confidence;
        float lo, hi;
    };
    const Case cases[] = {
        {0.5f, 0.0f, 4.0f, 4.0f},    // at the mean brightness: the mean depth
        {1.0f, 0.0f, 5.9f, 6.0f},    // the slope is damped a little by the +0.01
        {0.0f, 0.5f, 2.0f, 2.1f},
        {3.0f, 0.0f, 8.0f, 8.0f},    // far brighter: held to mean + 2 deviations
        {-3.0f, 0.0f, 0.0f, 0.0f},
        {3.0f, 1.0f, 1.5f, 1.5f},    // full confidence keeps the measurement
        // Halfway between the held prediction and 1.5; at confidence 0.75 the
        // cell's own weight joins the window and lowers the bound a little.
        {3.0f, 0.75f, 4.7f, 4.75f},
    };
    for (const Case& c : cases) {
        FillFixture f;
        for (std::size_t i = 0; i < 81; ++i) {
            f.guides[i] = static_cast<float>(i % 2);
            f.depth[i] = 2.0f + 4.0f * f.guides[i];
        }
        f.depth[FillFixture::kCentre] = 1.5f;
        f.confidence[FillFixture::kCentre] = c.confidence;
        f.guides[FillFixture::kCentre] = c.guide;
        const float out =
            fill_featureless(f.depth, f.confidence, f.guides, 9, 9)[FillFixture::kCentre];
        EXPECT_GE(out, c.lo) << "guide " << c.guide << " confidence " << c.confidence;
        EXPECT_LE(out, c.hi) << "guide " << c.guide << " confidence " << c.confidence;
    }
}

TEST(FillFeatureless, KeepsTheDepthWithoutTwoConfidentWeights) {
    struct Case {
        std::size_t W, H;
        std::vector<float> depth, confidence;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {1, 1, {3.5f}, {0.0f}, {3.5f}},
        // One confident cell (weight 1) leaves everyone as measured.
        {3, 1, {1, 2, 3}, {0, 1, 0.3f}, {1, 2, 3}},
        // 0.9 + 0.9 reaches 2 only with a third.
        {3, 1, {1, 2, 3}, {0.9f, 0.9f, 0.0f}, {1, 2, 3}},
        {0, 4, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> guides(c.depth.size(), 0.5f);
        EXPECT_EQ(fill_featureless(c.depth, c.confidence, guides, c.W, c.H), c.expected);
    }
}

TEST(FillFeatureless, KeepsNonFiniteValuesOutOfEveryOtherCell) {
    struct Case {
        const char* what;
        float depth, confidence, guide;
    };
    const Case cases[] = {
        {"NaN depth", kNaN, 1.0f, 0.5f},
        {"infinite depth", kInf, 1.0f, 0.5f},
        {"NaN confidence", 9.0f, kNaN, 0.5f},
        {"infinite confidence", 9.0f, kInf, 0.5f},
        {"NaN guide", 9.0f, 1.0f, kNaN},
        {"infinite guide", 9.0f, 1.0f, -kInf},
    };
    for (const Case& c : cases) {
        FillFixture f;
        std::fill(f.depth.begin(), f.depth.end(), 6.5f);
        for (std::size_t i = 0; i < 81; ++i) {
            f.guides[i] = 0.1f * static_cast<float>(i % 3);
        }
        f.confidence[FillFixture::kCentre] = 0.0f;
        f.depth[0] = c.depth;
        f.confidence[0] = c.confidence;
        f.guides[0] = c.guide;
        const std::vector<float> out = fill_featureless(f.depth, f.confidence, f.guides, 9, 9);
        for (std::size_t i = 1; i < 81; ++i) {
            ASSERT_EQ(out[i], 6.5f) << c.what << " cell " << i;
        }
        // The odd cell itself gets the surface's depth, or keeps a finite own depth.
        EXPECT_TRUE(out[0] == 6.5f || out[0] == 9.0f) << c.what << ": " << out[0];
    }
}

TEST(SmoothGuesses, BlendsTowardsTheWindowMeanByLackOfConfidence) {
    // A 20 × 1 row of depths 0 … 19: cell 0's window holds cells 0 … 6 (mean 3),
    // cell 10's cells 4 … 16 (mean 10).
    struct Case {
        std::size_t cell;
        float confidence;
        float expected;
    };
    const Case cases[] = {
        {0, 0.0f, 3.0f},  {0, 0.5f, 3.0f}, {0, 0.75f, 1.5f}, {0, 1.0f, 0.0f},
        {10, 0.0f, 10.0f}, {19, 0.2f, 16.0f}, {19, kNaN, 16.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> depth(20);
        for (std::size_t i = 0; i < 20; ++i) {
            depth[i] = static_cast<float>(i);
        }
        std::vector<float> confidence(20, 1.0f);
        confidence[c.cell] = c.confidence;
        EXPECT_EQ(smooth_guesses(depth, confidence, 20, 1)[c.cell], c.expected)
            << "cell " << c.cell << " confidence " << c.confidence;
    }
}

TEST(SmoothGuesses, AOneCellGridIsItsOwnWindowAndNonFiniteDepthsStayOut) {
    EXPECT_EQ(smooth_guesses(std::vector<float>{2.5f}, std::vector<float>{0.0f}, 1, 1),
              std::vector<float>{2.5f});
    const std::vector<float> depth{kNaN, 4.0f, 6.0f};
    const std::vector<float> out = smooth_guesses(depth, std::vector<float>(3, 0.0f), 3, 1);
    EXPECT_EQ(out, (std::vector<float>{5.0f, 5.0f, 5.0f}));
}

TEST(Refine, ReadsTheGuideInTheNearestWholeFrameOfEachCell) {
    // One row of cells with raw positions below, between and beyond 5 frames.
    const std::vector<float> raw{-3.0f, 2.5f, 2.49f, 7.6f, kNaN, kInf};
    const std::vector<float> confidence(raw.size(), 0.0f);
    std::vector<std::atomic<std::size_t>> seen(raw.size());
    const Guide guide = [&](std::size_t frame, double x, double y) {
        // Cell centres of a 6 × 1 grid: h = 3, xn = (x + 0.5 − 3)/3, yn = 0.
        const auto cell = static_cast<std::size_t>(std::lround(x * 3.0 + 2.5));
        EXPECT_EQ(y, 0.0);
        seen[cell].store(frame);
        return 0.0f;
    };
    const RefineInputs in{raw, confidence, 6, 1, 5, true, guide};
    const core::DepthMap map = refine(in, false);
    const std::size_t expected[] = {0, 3, 2, 4, 0, 4};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(seen[i].load(), expected[i]) << "cell " << i;
    }
    EXPECT_EQ(map.width, 6u);
    EXPECT_EQ(map.height, 1u);
    EXPECT_EQ(map.confidence, confidence);
}

TEST(Refine, FavouringPullsConfidentEdgesToTheNearSurfaceOnly) {
    // Confident 12 × 12 scene: a near surface (frame 2) on the left five
    // columns, a far one (frame 9) on the rest.
    const std::size_t W = 12;
    std::vector<float> raw(W * W);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = i % W < 5 ? 2.0f : 9.0f;
    }
    const std::vector<float> confidence(raw.size(), 1.0f);
    const Guide guide = [](std::size_t, double, double) { return 0.5f; };
    for (const bool near_first : {true, false}) {
        const RefineInputs in{raw, confidence, W, W, 12, near_first, guide};
        const core::DepthMap plain = refine(in, false);
        const core::DepthMap favoured = refine(in, true);
        EXPECT_EQ(plain.index, raw);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const std::size_t x = i % W;
            float expected = raw[i];
            if (near_first && x == 5) {
                expected = 2.0f;
            }
            if (!near_first && x == 4) {
                expected = 9.0f;
            }
            EXPECT_EQ(favoured.index[i], expected) << "near_first " << near_first << " cell " << i;
        }
    }
}

}  // namespace
}  // namespace quorel::depth
