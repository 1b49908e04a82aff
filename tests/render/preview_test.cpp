/*
 * Tests render_preview, which blends a stack of equally sized 8-bit RGB proxies into an opaque
 * RGBA preview. Each test builds the proxies, one FrameMapping per frame and a SelectionParams,
 * which holds the focus table, the plane's centre, base position and slopes, a band and an
 * optional depth map. Results are read back with pixel. gradient_energy serves as a sharpness
 * score, so the band composite can be compared with each frame shown alone. A death test covers
 * the checked preconditions.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "render/preview.hpp"

using namespace quorel;
using render::FrameMapping;
using render::PreviewImage;
using render::SelectionParams;
using render::testing::depth_of;
using render::testing::image_of;
using render::testing::uniform;

namespace {

// Pixels are interleaved RGBA, row by row. The index is widened to size_t before multiplying. In a
// 5-wide image, (2, 1) starts at byte (1·5 + 2)·4 = 28.
std::array<std::uint8_t, 4> pixel(const PreviewImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// Mean squared horizontal and vertical difference of the preview's green channel.
double gradient_energy(const PreviewImage& image) {
    double sum = 0.0;
    std::size_t count = 0;
    // Stops one short in each axis, because every sample needs a right and a lower neighbour.
    for (std::uint32_t y = 0; y + 1 < image.height; ++y) {
        for (std::uint32_t x = 0; x + 1 < image.width; ++x) {
            // Green alone is enough here: the sharpness test's frames ignore the channel, so all
            // three channels are equal.
            const double g = pixel(image, x, y)[1];
            const double gx = pixel(image, x + 1, y)[1] - g;
            const double gy = pixel(image, x, y + 1)[1] - g;
            sum += gx * gx + gy * gy;
            ++count;
        }
    }
    return sum / static_cast<double>(count);
}

}  // namespace

TEST(RenderPreview, BlendsTheTwoFramesAroundThePositionWithTheirGains) {
    // Four uniform frames; the flat plane's position selects the pair.
    const std::vector<core::RgbImage8> proxies = {
        uniform<std::uint8_t>(5, 3, 0, 100, 200), uniform<std::uint8_t>(5, 3, 40, 110, 180),
        uniform<std::uint8_t>(5, 3, 80, 120, 160), uniform<std::uint8_t>(5, 3, 120, 130, 140)};
    // With equal steps a position is a frame index directly, so 2.25 lies a quarter of the way
    // from frame 2 to frame 3.
    const auto table = core::FocusTable::equal_steps(4);
    // gain2 and gain3 become the last field of frames 2 and 3's mappings.
    struct Row {
        double position;
        float gain2, gain3;
        std::array<std::uint8_t, 3> expected;
    };
    // The first row shows that a half rounds up, since 122.5 becomes 123. Positions outside 0…3
    // clamp to the end frame. In the clamped row, 2.5·120 = 300 exceeds 255.
    const Row rows[] = {
        {2.25, 1.0f, 1.0f, {90, 123, 155}},     // 0.75·frame 2 + 0.25·frame 3: 90, 122.5, 155
        {2.0, 1.0f, 1.0f, {80, 120, 160}},      // a whole position: frame 2 alone
        {3.0, 1.0f, 1.0f, {120, 130, 140}},
        {7.5, 1.0f, 1.0f, {120, 130, 140}},     // beyond the last frame
        {-2.0, 1.0f, 1.0f, {0, 100, 200}},
        {2.25, 0.5f, 2.0f, {90, 110, 130}},     // 0.75·(0.5·f2) + 0.25·(2·f3)
        {2.5, 1.0f, 2.0f, {160, 190, 220}},     // 0.5·f2 + 0.5·(2·f3)
        {3.0, 1.0f, 2.5f, {255, 255, 255}},     // pushed past 255: clamped
        {2.0, 1.0f, std::numeric_limits<float>::infinity(), {80, 120, 160}},  // weight 0: frame 3 unread
    };
    for (const Row& r : rows) {
        // Frames 0 and 1 keep default mappings, which the next test shows to be an identity with
        // gain 1, so the −2.0 row yields frame 0 unchanged.
        const std::vector<FrameMapping> mappings = {{}, {}, {1.0, 0.0, 0.0, 0.0, r.gain2}, {1.0, 0.0, 0.0, 0.0, r.gain3}};
        // The plane is flat at r.position, with no band and no depth map.
        const SelectionParams params{table, 0.0, 0.0, r.position, 0.0, 0.0, 0.0, nullptr};
        const PreviewImage image = render::render_preview(proxies, mappings, params);
        ASSERT_EQ(image.width, 5u);
        ASSERT_EQ(image.height, 3u);
        ASSERT_EQ(image.pixels.size(), 5u * 3u * 4u);
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 5; ++x) {
                const auto p = pixel(image, x, y);
                EXPECT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}), r.expected) << "position " << r.position;
                // Alpha is 255 whatever the blend.
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

TEST(RenderPreview, IdentityFrameIsCopiedExactly) {
    const auto proxy = image_of<std::uint8_t>(9, 6, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        // The multipliers make neighbouring pixels and channels differ, so a one-pixel shift or a
        // swapped channel is caught. For example, (1, 0, 0) is 37 and (0, 1, 0) is 91.
        return static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53) % 256);
    });
    const auto other = uniform<std::uint8_t>(9, 6, 7, 7, 7);
    // Alone, and as frame 1 of two selected at its whole position.
    const std::vector<std::vector<core::RgbImage8>> stacks = {{proxy}, {other, proxy}};
    for (const auto& proxies : stacks) {
        const std::vector<FrameMapping> mappings(proxies.size());
        // Position 1.0 clamps to frame 0 of the one-frame stack. In the two-frame stack it selects
        // frame 1 exactly, so frame 0's 7s must not leak in.
        const auto single = core::FocusTable::equal_steps(proxies.size());
        const SelectionParams params{single, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, nullptr};
        const PreviewImage image = render::render_preview(proxies, mappings, params);
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 9; ++x) {
                const auto p = pixel(image, x, y);
                const auto q = proxy.pixel(x, y);
                ASSERT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}), q) << x << "," << y;
            }
        }
    }
}

TEST(RenderPreview, ReadsThroughTheMappingAndRepeatsTheEdges) {
    // An 8 × 4 proxy whose red is 10·column + 1 and green 10·row + 1; h = 4, so
    // a shift of tx = 1 moves the read four pixels right.
    const auto proxy = image_of<std::uint8_t>(8, 4, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint8_t>(c == 0 ? 10 * x + 1 : (c == 1 ? 10 * y + 1 : 0));
    });
    // One frame at position 0: only the mapping and edge handling affect the result.
    const auto table = core::FocusTable::equal_steps(1);
    const SelectionParams params{table, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr};
    struct Row {
        FrameMapping mapping;
        std::array<std::uint8_t, 8> red;  // row 0
        std::array<std::uint8_t, 4> green;  // column 0
    };
    // Row 1 reads column x + 4, clamped at 7, which gives 71. ty = 0.5 moves two rows down. ty =
    // −9 holds every read at row 0. In the scale row, x = 0 reads column 1.75, giving 10·1.75 + 1
    // = 18.5, which rounds to 19.
    const Row rows[] = {
        {{1.0, 0.0, 1.0, 0.0, 1.0f}, {41, 51, 61, 71, 71, 71, 71, 71}, {1, 11, 21, 31}},
        {{1.0, 0.0, -0.5, 0.0, 1.0f}, {1, 1, 1, 11, 21, 31, 41, 51}, {1, 11, 21, 31}},
        {{1.0, 0.0, 0.0, 0.5, 1.0f}, {1, 11, 21, 31, 41, 51, 61, 71}, {21, 31, 31, 31}},
        {{1.0, 0.0, 0.0, -9.0, 1.0f}, {1, 11, 21, 31, 41, 51, 61, 71}, {1, 1, 1, 1}},
        // Half scale about the centre: a linear ramp is interpolated exactly;
        // pixel x reads column 0.5·x + 1.75.
        {{0.5, 0.0, 0.0, 0.0, 1.0f}, {19, 24, 29, 34, 39, 44, 49, 54}, {9, 14, 19, 24}},
    };
    for (const Row& r : rows) {
        // std::span over a single object passes a one-frame stack without building a vector.
        const PreviewImage image = render::render_preview(std::span(&proxy, 1), std::span(&r.mapping, 1), params);
        for (std::uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(pixel(image, x, 0)[0], r.red[x]) << "tx " << r.mapping.tx << " ty " << r.mapping.ty << " x " << x;
        }
        for (std::uint32_t y = 0; y < 4; ++y) {
            EXPECT_EQ(pixel(image, 0, y)[1], r.green[y]) << "tx " << r.mapping.tx << " ty " << r.mapping.ty << " y " << y;
        }
    }
}

TEST(RenderPreview, WholeStackBandIsSharperThanAnyFrame) {
    // Four frames of one fine pattern, each sharp in its own quarter of the
    // columns and box-blurred elsewhere; the depth map knows which is where.
    const std::uint32_t W = 64;
    const std::uint32_t H = 32;
    const auto scene = [](std::uint32_t x, std::uint32_t y) {
        // A checkerboard of 2 × 2 squares alternating 200 and 40, fine enough for the blur below
        // to flatten.
        return ((x / 2 + y / 2) % 2 == 0) ? 200.0 : 40.0;
    };
    // A 5 × 5 box mean with coordinates clamped to the image, so edge pixels repeat.
    const auto blurred = [&](std::uint32_t x, std::uint32_t y) {
        double s = 0.0;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const auto cx = static_cast<std::uint32_t>(std::clamp<int>(int(x) + dx, 0, W - 1));
                const auto cy = static_cast<std::uint32_t>(std::clamp<int>(int(y) + dy, 0, H - 1));
                s += scene(cx, cy);
            }
        }
        return s / 25.0;
    };
    std::vector<core::RgbImage8> proxies;
    for (std::uint32_t k = 0; k < 4; ++k) {
        proxies.push_back(image_of<std::uint8_t>(W, H, [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
            // Frame k is sharp only in columns 16k to 16k + 15.
            return static_cast<std::uint8_t>(x / 16 == k ? scene(x, y) : blurred(x, y));
        }));
    }
    const std::vector<FrameMapping> mappings(4);
    // The map's value per pixel is the index of the frame that is sharp there.
    const auto depth = depth_of(W, H, [](std::uint32_t x, std::uint32_t) { return float(x / 16); }, 1.0f);
    const auto table = core::FocusTable::equal_steps(4);
    // A band of 3 spans the whole four-frame stack (n − 1), so each pixel takes the position given
    // by the depth map.
    const SelectionParams params{table, 0.0, 0.0, 1.5, 0.0, 0.0, 3.0, &depth};
    const double composite = gradient_energy(render::render_preview(proxies, mappings, params));
    for (std::size_t k = 0; k < 4; ++k) {
        const core::RgbImage8* frame = &proxies[k];
        const FrameMapping identity{};
        const auto one = core::FocusTable::equal_steps(1);
        const SelectionParams alone{one, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr};
        const double single = gradient_energy(render::render_preview(std::span(frame, 1), std::span(&identity, 1), alone));
        // A single frame is sharp in only a quarter of the image, while the composite should be
        // sharp in all four quarters.
        EXPECT_GT(composite, 1.5 * single) << "frame " << k;
    }
}

TEST(RenderPreview, DegenerateInputsDoNotCrash) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto table = core::FocusTable::equal_steps(2);
    // Zero-width and zero-height proxies give an empty preview of that size.
    for (const auto& [w, h] : {std::pair{0u, 3u}, std::pair{4u, 0u}}) {
        const std::vector<core::RgbImage8> proxies = {uniform<std::uint8_t>(w, h, 1, 2, 3), uniform<std::uint8_t>(w, h, 1, 2, 3)};
        const std::vector<FrameMapping> mappings(2);
        const PreviewImage image = render::render_preview(proxies, mappings, {table, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, nullptr});
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        EXPECT_TRUE(image.pixels.empty());
    }
    // A mapping without an inverse (non-finite) and a non-finite plane read
    // frame pixels, never outside the proxy.
    const std::vector<core::RgbImage8> proxies = {uniform<std::uint8_t>(5, 4, 10, 20, 30), uniform<std::uint8_t>(5, 4, 10, 20, 30)};
    // Both frames have the same uniform colour, so any blend or any clamped read must give exactly
    // 10, 20, 30.
    const std::vector<FrameMapping> mappings = {{nan, nan, nan, nan, 1.0f}, {inf, -inf, inf, nan, 1.0f}};
    for (const double base : {0.5, nan, inf, -inf}) {
        // The infinite x slope keeps the plane non-finite even when base is 0.5.
        const PreviewImage image = render::render_preview(proxies, mappings, {table, 0.0, 0.0, base, inf, 0.0, 0.0, nullptr});
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 5; ++x) {
                EXPECT_EQ(pixel(image, x, y), (std::array<std::uint8_t, 4>{10, 20, 30, 255})) << "base " << base;
            }
        }
    }
}

TEST(RenderPreviewDeathTest, RefusesInputsThatBreakItsInvariants) {
    // The threadsafe style re-runs the test binary for each death check, so the dying child starts
    // without the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto two = core::FocusTable::equal_steps(2);
    const auto three = core::FocusTable::equal_steps(3);
    const auto a = uniform<std::uint8_t>(4, 3, 0, 0, 0);
    const auto b = uniform<std::uint8_t>(3, 4, 0, 0, 0);
    const std::vector<FrameMapping> one_mapping(1);
    const std::vector<FrameMapping> two_mappings(2);
    const std::vector<core::RgbImage8> none;
    const std::vector<core::RgbImage8> same = {a, a};
    const std::vector<core::RgbImage8> differ = {a, b};
    // {two} sets only the table, and the other fields are value-initialised. Each call breaks one
    // invariant: an empty stack, a three-position table for two frames, one mapping for two
    // frames, or a 4 × 3 proxy beside a 3 × 4 one. Each message is matched against the dying
    // process's stderr.
    EXPECT_DEATH(render::render_preview(none, {}, {two}), "no frames to composite");
    EXPECT_DEATH(render::render_preview(same, two_mappings, {three}), "one focus position per frame");
    EXPECT_DEATH(render::render_preview(same, one_mapping, {two}), "one mapping per frame");
    EXPECT_DEATH(render::render_preview(differ, two_mappings, {two}), "proxies differ in size");
}
