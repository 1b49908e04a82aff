#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "fixtures.hpp"
#include "render/proxy.hpp"

using namespace quorel;
using render::testing::image_of;

TEST(MakeProxy, RoundsTheBlockMeanToTheNearestStepAndHalvesDown) {
    // One 2 × 2 block (n = 4) per case; the four samples of each channel.
    struct Row {
        std::array<std::uint16_t, 4> block;
        std::uint8_t expected;
    };
    const Row rows[] = {
        {{65535, 65535, 65535, 65535}, 255},
        {{0, 0, 0, 0}, 0},
        {{33024, 33024, 33025, 33025}, 128},  // sum 132098: exactly 128.5 steps
        {{33024, 33025, 33025, 33025}, 129},  // one more: above the half
        {{128, 129, 128, 129}, 0},            // 0.498 steps
        {{129, 129, 129, 129}, 1},            // 0.502 steps
        {{65535, 0, 0, 0}, 64},               // 63.75 steps
    };
    for (const Row& r : rows) {
        // Red carries the block; green and blue are its mirror, so all three
        // channels are summed independently.
        const auto image = image_of<std::uint16_t>(2, 2, [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            const std::uint16_t v = r.block[y * 2 + x];
            return c == 0 ? v : static_cast<std::uint16_t>(65535 - v);
        });
        const auto proxy = render::make_proxy(image, 1);
        ASSERT_EQ(proxy.width(), 1u);
        ASSERT_EQ(proxy.height(), 1u);
        EXPECT_EQ(proxy.pixel(0, 0)[0], r.expected) << r.block[0] << " " << r.block[1] << " " << r.block[2];
        EXPECT_EQ(proxy.pixel(0, 0)[1], proxy.pixel(0, 0)[2]);
    }
}

TEST(MakeProxy, GivesTheExactFlooredQuotientForEverySample) {
    // Every 16-bit value alone (g = 1), then 3 × 3 blocks (n = 9) whose sums
    // sweep the whole range.
    const auto image = image_of<std::uint16_t>(256, 256, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint16_t>((y * 256 + x + c * 21845) % 65536);
    });
    const auto single = render::make_proxy(image, 256);
    ASSERT_EQ(single.width(), 256u);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                const std::uint64_t v = image.pixel(x, y)[c];
                ASSERT_EQ(single.pixel(x, y)[c], (v * 255 + 32767) / 65535) << v;
            }
        }
    }
    const auto blocks = image_of<std::uint16_t>(1536, 3, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        // Block b's nine samples sum to b · 257 · 9 / 2 + c, give or take the
        // rounding of its last sample.
        const std::uint32_t b = x / 3;
        const std::uint32_t total = b * 257 * 9 / 2 + c;
        const std::uint32_t k = (x % 3) + 3 * y;
        const std::uint32_t share = total / 9 + (k < total % 9 ? 1 : 0);
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(share, 65535));
    });
    const auto nine = render::make_proxy(blocks, 512);
    ASSERT_EQ(nine.width(), 512u);
    for (std::uint32_t b = 0; b < 512; ++b) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            std::uint64_t sum = 0;
            for (std::uint32_t y = 0; y < 3; ++y) {
                for (std::uint32_t x = 3 * b; x < 3 * b + 3; ++x) {
                    sum += blocks.pixel(x, y)[c];
                }
            }
            ASSERT_EQ(nine.pixel(b, 0)[c], (sum * 255 + 9 * 32767) / (9 * 65535)) << sum;
        }
    }
    // A quotient can be a whole number only once n is a multiple of 255²: one
    // 255 × 255 block summing to 255 · 32768 is exactly one step.
    const auto whole = image_of<std::uint16_t>(255, 255, [](std::uint32_t x, std::uint32_t y, std::uint32_t) {
        return static_cast<std::uint16_t>(y * 255 + x < 32640 ? 129 : 128);
    });
    const auto one = render::make_proxy(whole, 1);
    ASSERT_EQ(one.width(), 1u);
    EXPECT_EQ(one.pixel(0, 0)[0], 1);
}

TEST(MakeProxy, AveragesWholeBlocksAndLeavesTheRemainderUnread) {
    // Every g × g block is a checkerboard of 0 and 65535 (mean 127.5 steps, an
    // exact half, so 127; a single sample is 0), and the columns and rows beyond
    // the whole blocks hold 65535, which must not raise any mean.
    struct Row {
        std::uint32_t width, height, max_side;
        std::uint32_t g, out_width, out_height;
        std::uint8_t value;
    };
    const Row rows[] = {
        {600, 400, 160, 4, 150, 100, 127},
        {601, 403, 160, 4, 150, 100, 127},  // same grid; last column and three rows unread
        {7, 5, 2, 4, 1, 1, 127},            // g = min(⌈7/2⌉, 5): the top-left 4 × 4 only
        {5, 2, 2, 2, 2, 1, 127},            // ⌈5/2⌉ = 3 capped by the shorter side
        {9, 1, 1, 1, 9, 1, 0},              // a strip keeps g = 1
        {6, 6, 0, 6, 1, 1, 127},            // a side of 0 acts as 1: g = the shorter side
        {6, 6, 6, 1, 6, 6, 0},              // already within the side
        {0, 3, 1600, 1, 0, 3, 0},           // no columns: an empty proxy, not a crash
        {4, 0, 1600, 1, 4, 0, 0},
    };
    for (const Row& r : rows) {
        const auto image = image_of<std::uint16_t>(r.width, r.height, [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
            const bool inside = x < r.out_width * r.g && y < r.out_height * r.g;
            return static_cast<std::uint16_t>(!inside || (x % r.g + y % r.g) % 2 == 1 ? 65535 : 0);
        });
        const auto proxy = render::make_proxy(image, r.max_side);
        EXPECT_EQ(proxy.width(), r.out_width) << r.width << "x" << r.height << " max " << r.max_side;
        EXPECT_EQ(proxy.height(), r.out_height) << r.width << "x" << r.height << " max " << r.max_side;
        for (const std::uint8_t v : proxy.data()) {
            ASSERT_EQ(v, r.value) << r.width << "x" << r.height << " max " << r.max_side;
        }
    }
}
