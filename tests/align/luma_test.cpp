/*
 * Checks the align module's luminance path: block_factor's choice of g, luminance's truncated
 * weighted block means, at_normalized's pixel lookup and clamping, the 1-4-6-4-1 blur, pyramid
 * level sizes, 2×2 downsampling, gradients, and that reusing an earlier pyramid's buffers changes
 * no value. Small helpers build 16-bit RGB or luma images straight from sample lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "align/luma.hpp"

using namespace quorel::align;
using quorel::core::RgbImage16;

namespace {

// Unwraps the result; every caller passes exactly w·h·3 samples.
RgbImage16 image_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> samples) {
    return RgbImage16::from_samples(w, h, std::move(samples)).value();
}

// Every pixel grey v, except where `at` says otherwise.
template <class F>
RgbImage16 grey_image(std::uint32_t w, std::uint32_t h, F at) {
    std::vector<std::uint16_t> s;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint16_t v = at(x, y);
            // The same grey goes into R, G and B, so the weighted luminance equals v.
            s.insert(s.end(), {v, v, v});
        }
    }
    return image_of(w, h, std::move(s));
}

LumaImage luma_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint16_t> data) {
    return LumaImage{std::move(data), w, h};
}

}  // namespace

// g is the ceiling of the longer side over the request, capped by the shorter side: 6000/1600 =
// 3.75 gives 4; 7 × 5 with request 0 acts as 7/1 = 7, capped to 5.
TEST(BlockFactor, KeepsTheLongerSideWithinTheRequestAndOneCellAcross) {
    struct Row {
        std::uint32_t w, h, max_side, g;
    };
    const Row rows[] = {
        {6000, 4000, 2400, 3},
        {4000, 6000, 2400, 3},
        {6000, 4000, 1600, 4},
        {2400, 1600, 2400, 1},
        {2401, 100, 2400, 2},
        {5000, 1, 2400, 1},  // the shorter side caps it
        {7, 5, 2, 4},
        {7, 5, 0, 5},  // a request of 0 acts as 1
        {0, 0, 2400, 1},
        {0, 100, 10, 1},
        {4294967295u, 4294967295u, 1, 4294967295u},  // no overflow in the ceiling
        {4294967295u, 4294967295u, 2, 2147483648u},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(block_factor(r.w, r.h, r.max_side), r.g)
            << r.w << "x" << r.h << " / " << r.max_side;
    }
}

TEST(Luminance, WithoutReductionIsTheTruncatedWeightedMeanOfEachPixel) {
    // Weights R + 2G + B over 4, truncated: (1, 2, 2) gives 7/4 → 1 and (3, 0, 0) gives 3/4 → 0.
    const auto image = image_of(4, 1, {1, 1, 1, 1, 2, 2, 3, 0, 0, 65535, 65535, 65535});
    const LumaImage luma = luminance(image, 2400);
    EXPECT_EQ(luma, luma_of(4, 1, {1, 1, 0, 65535}));
}

TEST(Luminance, AveragesWholeBlocksAndNeverReadsTheRemainder) {
    // 7 × 5 with max side 2: g = 4, one cell over the top-left 4 × 4 block.
    // Everything outside that block is white and must not be read.
    const auto image = grey_image(7, 5, [](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
        return x < 4 && y < 4 ? static_cast<std::uint16_t>(x + 4 * y) : 65535;
    });
    const LumaImage luma = luminance(image, 2);
    // Σ(R + 2G + B) = 4·Σ(0…15) = 480; 480 / (4·16) = 7.5 truncates to 7.
    EXPECT_EQ(luma, luma_of(1, 1, {7}));

    // 13 wide with max side 4 gives g = ⌈13/4⌉ = 4, so three cells over columns 0…11 and rows 0…3;
    // everything else is white.
    const auto wide = grey_image(13, 7, [](std::uint32_t x, std::uint32_t y) -> std::uint16_t {
        return x >= 12 || y >= 4 ? 65535 : static_cast<std::uint16_t>(100 * (x / 4));
    });
    EXPECT_EQ(luminance(wide, 4), luma_of(3, 1, {0, 100, 200}));
}

TEST(Luminance, EmptyFramesGiveImagesWithoutSamples) {
    struct Row {
        std::uint32_t w, h, out_w, out_h;
    };
    // Either side zero yields no samples but keeps the other dimension.
    for (const Row r : {Row{5, 0, 5, 0}, Row{0, 5, 0, 5}, Row{0, 0, 0, 0}}) {
        const LumaImage luma = luminance(image_of(r.w, r.h, {}), 2400);
        EXPECT_EQ(luma, luma_of(r.out_w, r.out_h, {})) << r.w << "x" << r.h;
        // An empty luma image still gives a single level, of the same size, with no samples.
        const auto levels = pyramid(luma, true);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_EQ(levels[0].width, r.out_w);
        EXPECT_EQ(levels[0].height, r.out_h);
        EXPECT_TRUE(levels[0].luma.empty());
        // Reading an empty image gives 0 rather than touching memory.
        EXPECT_EQ(luma.at_normalized(0, 0), 0.0f);
    }
}

TEST(LumaImage, AtNormalizedReadsTheContainingPixelAndClampsToTheEdge) {
    // 4 × 2, sample = 1000 × (x + 4y).
    const LumaImage luma = luma_of(4, 2, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000});
    struct Row {
        double x, y;
        std::uint16_t sample;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {0.0, 0.0, 6000},                           // pixel (2, 1): no half-pixel shift
        {-5.0, 7.0, 4000},                          // pixel (0, 1)
        {-0.5, -0.5, 1000},                         // exactly on the corner of pixel (1, 0)
        {-0.51, -0.51, 0},  {1e300, -1e300, 3000},  // saturates, then clamps
        {nan, nan, 0},
    };
    for (const Row& r : rows) {
        // Samples come back scaled from 0…65535 to 0…1 as floats.
        EXPECT_EQ(luma.at_normalized(r.x, r.y), r.sample / 65535.0f) << r.x << ", " << r.y;
    }
}

TEST(BinomialBlur, SpreadsAnImpulseByOneFourSixFourOneAndRepeatsTheEdge) {
    // A full-scale impulse becomes 1.0, so each output is the product of the row and column
    // weights.
    LumaImage impulse = luma_of(9, 9, std::vector<std::uint16_t>(81, 0));
    impulse.data[4 * 9 + 4] = 65535;
    const auto centred = binomial_blur(impulse);
    const float w[] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 9; ++x) {
            const bool inside = x >= 2 && x <= 6 && y >= 2 && y <= 6;
            const float expected = inside ? w[x - 2] * w[y - 2] : 0.0f;
            EXPECT_EQ(centred[y * 9 + x], expected) << x << ", " << y;
        }
    }
    // At the corner the clamped taps −2, −1 and 0 all read the impulse.
    LumaImage corner = luma_of(9, 9, std::vector<std::uint16_t>(81, 0));
    corner.data[0] = 65535;
    const auto blurred = binomial_blur(corner);
    // Column 0's weight from the corner is (1 + 4 + 6)/16 = 0.6875; column 1 gets (1 + 4)/16 =
    // 0.3125 from its taps −1 and 0, both clamped to column 0.
    EXPECT_EQ(blurred[0], 0.6875f * 0.6875f);
    EXPECT_EQ(blurred[1], 0.3125f * 0.6875f);  // taps −1 … +1 of column 1 reach column 0
    EXPECT_EQ(blurred[2 * 9 + 2], 0.0625f * 0.0625f);
}

// Each coarser level halves both sides, truncated: 125 × 83 would next give 62 × 41, and 41 < 48
// stops it; 95 × 96 stops at once because 47 < 48.
TEST(Pyramid, HalvesUntilASideWouldDropBelow48) {
    struct Row {
        std::uint32_t w, h;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    const Row rows[] = {
        {2000, 1333, {{2000, 1333}, {1000, 666}, {500, 333}, {250, 166}, {125, 83}}},
        {2400, 1600, {{2400, 1600}, {1200, 800}, {600, 400}, {300, 200}, {150, 100}, {75, 50}}},
        {96, 96, {{96, 96}, {48, 48}}},
        {95, 96, {{95, 96}}},
        {100, 60, {{100, 60}}},
    };
    for (const Row& r : rows) {
        const auto levels = pyramid(
            luma_of(r.w, r.h, std::vector<std::uint16_t>(std::size_t{r.w} * r.h, 0)), false);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (const Level& l : levels) {
            sizes.emplace_back(l.width, l.height);
            EXPECT_EQ(l.luma.size(), std::size_t{l.width} * l.height);
            // Without gradients requested, no level carries gradient buffers.
            EXPECT_TRUE(l.grad_x.empty() && l.grad_y.empty());
        }
        EXPECT_EQ(sizes, r.sizes) << r.w << "x" << r.h;
    }
}

TEST(Pyramid, CoarserLevelsArePlainTwoByTwoMeansWithTheOddEdgeDropped) {
    // Varied samples so that each 2×2 mean is distinguishable.
    std::vector<std::uint16_t> data(97 * 97);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint16_t>((i * 7919) % 65536);
    }
    const auto levels = pyramid(luma_of(97, 97, data), false);
    ASSERT_EQ(levels.size(), 2u);
    const Level& fine = levels[0];
    const Level& coarse = levels[1];
    // 97 halves to 48, dropping the last odd row and column.
    ASSERT_EQ(coarse.width, 48u);
    for (std::uint32_t y : {0u, 17u, 47u}) {
        for (std::uint32_t x : {0u, 30u, 47u}) {
            // Index of the top-left sample of coarse pixel (x, y)'s 2×2 block in the 97-wide fine
            // level.
            const std::size_t i = 2 * y * 97 + 2 * x;
            const float mean =
                (fine.luma[i] + fine.luma[i + 1] + fine.luma[i + 97] + fine.luma[i + 98]) * 0.25f;
            // Exact equality: the mean is expected to be computed as this very float sum times
            // 0.25.
            EXPECT_EQ(coarse.luma[y * 48 + x], mean) << x << ", " << y;
        }
    }
}

TEST(Pyramid, GradientsAreHalfCentralDifferencesWithAZeroBorder) {
    // A horizontal ramp: the blur keeps it linear away from the edges, so the
    // interior gradient is the ramp's slope; the border stays 0 although the
    // image changes there.
    const std::uint32_t w = 60, h = 50;
    // The ramp peaks at 59000 at x = 59, within 16-bit range.
    std::vector<std::uint16_t> data(w * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            data[y * w + x] = static_cast<std::uint16_t>(1000 * x);
        }
    }
    const auto levels = pyramid(luma_of(w, h, data), true);
    ASSERT_EQ(levels.size(), 1u);
    const Level& l = levels[0];
    const float slope = 1000.0f / 65535.0f;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = y * w + x;
            const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            if (border) {
                EXPECT_EQ(l.grad_x[i], 0.0f) << x << ", " << y;
                EXPECT_EQ(l.grad_y[i], 0.0f) << x << ", " << y;
            } else {
                // Interior gradients are exactly half the central difference of the level's
                // blurred luma, not of the raw ramp.
                EXPECT_EQ(l.grad_x[i], (l.luma[i + 1] - l.luma[i - 1]) * 0.5f);
                EXPECT_EQ(l.grad_y[i], 0.0f);
                // Three pixels in from each side the blur's two-pixel reach and the difference no
                // longer see the clamped edge, so the ramp stays linear there.
                if (x >= 3 && x <= w - 4) {
                    EXPECT_NEAR(l.grad_x[i], slope, 1e-6f);
                }
            }
        }
    }
    // Levels narrower than three pixels have no interior.
    const auto thin =
        pyramid(luma_of(2, 5, {0, 65535, 0, 65535, 0, 65535, 0, 65535, 0, 65535}), true);
    EXPECT_EQ(thin[0].grad_x, std::vector<float>(10, 0.0f));
}

TEST(Pyramid, TakingOverAnEarlierPyramidsBuffersChangesNoValue) {
    // Samples that vary in both directions, so every level and gradient differs.
    const auto scattered = [](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint16_t> data(std::size_t{w} * h);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
        }
        return luma_of(w, h, std::move(data));
    };
    const auto same = [](const std::vector<Level>& a, const std::vector<Level>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (a[k].width != b[k].width || a[k].height != b[k].height || a[k].luma != b[k].luma ||
                a[k].grad_x != b[k].grad_x || a[k].grad_y != b[k].grad_y) {
                return false;
            }
        }
        return true;
    };
    const LumaImage image = scattered(211, 130);
    for (const bool gradients : {true, false}) {
        const std::vector<Level> fresh = pyramid(image, gradients);
        // Earlier pyramids of the same, a larger and a smaller size, their
        // values spoilt so that anything read before it is written shows.
        for (const auto& [w, h] : {std::pair{211u, 130u}, std::pair{400u, 300u}, std::pair{100u, 60u}}) {
            // Built with gradients even when the fresh pyramid has none, so buffers of unneeded
            // kinds are handed over too.
            std::vector<Level> earlier = pyramid(scattered(w, h), true);
            for (Level& l : earlier) {
                std::ranges::fill(l.luma, std::numeric_limits<float>::quiet_NaN());
                std::ranges::fill(l.grad_x, std::numeric_limits<float>::quiet_NaN());
                std::ranges::fill(l.grad_y, std::numeric_limits<float>::quiet_NaN());
            }
            // The earlier levels go in as the third argument; any NaN that reaches the output, or
            // any size not matching the image's, makes the comparison with the fresh pyramid fail.
            EXPECT_TRUE(same(pyramid(image, gradients, std::move(earlier)), fresh))
                << gradients << " " << w << "x" << h;
        }
    }
}
