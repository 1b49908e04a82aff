#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "render/overlay.hpp"

using namespace quorel;
using render::PreviewImage;
using render::SelectionParams;
using render::testing::depth_of;

namespace {

// A preview whose every pixel is (r, g, b) with alpha 7, so a write to alpha shows.
PreviewImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    PreviewImage image{{}, width, height};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        image.pixels.insert(image.pixels.end(), {r, g, b, 7});
    }
    return image;
}

std::array<std::uint8_t, 4> at(const PreviewImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

}  // namespace

TEST(ApplyOverlay, NoneAndABandWithoutDepthMapLeaveTheImage) {
    const auto table = core::FocusTable::equal_steps(4);
    const auto depth = depth_of(6, 5, [](std::uint32_t, std::uint32_t) { return 3.0f; }, 1.0f);
    PreviewImage source = filled(6, 5, 30, 60, 90);
    source.pixels[(2 * 6 + 3) * 4] = 250;  // an edge that peaking would mark
    struct Row {
        std::uint32_t kind;
        const core::DepthMap* depth;
        double base;
    };
    const Row rows[] = {{0, &depth, 1.0}, {0, &depth, -5.0}, {1, nullptr, 1.0}, {1, nullptr, -5.0}};
    for (const Row& r : rows) {
        PreviewImage image = source;
        render::apply_overlay(image, r.kind, 1.0f, {table, 0.0, 0.0, r.base, 0.0, 0.0, 0.0, r.depth});
        EXPECT_EQ(image.pixels, source.pixels) << "kind " << r.kind << " base " << r.base;
    }
}

TEST(PlaneBand, HatchesOnlyWhereThePlaneLeavesTheStack) {
    // Confidence 0: inside the stack nothing is tinted, so any change is hatching.
    const auto table = core::FocusTable::equal_steps(4);
    const auto depth = depth_of(10, 6, [](std::uint32_t, std::uint32_t) { return 1.0f; }, 0.0f);
    struct Row {
        double base;
        bool hatched;
    };
    const Row rows[] = {
        {3.0, false}, {3.0 + 5e-10, false}, {3.0 + 2e-9, true}, {-5e-10, false}, {-2e-9, true},
        {1.5, false}, {7.0, true},          {-7.0, true},
    };
    // Channels 0, 90 and 255 become 54, 90 and 156 (60 % towards grey 90).
    const std::array<std::uint8_t, 4> stripe{54, 90, 156, 7};
    const std::array<std::uint8_t, 4> unchanged{0, 90, 255, 7};
    for (const Row& r : rows) {
        PreviewImage image = filled(10, 6, 0, 90, 255);
        render::apply_overlay(image, 1, 0.5f, {table, 0.0, 0.0, r.base, 0.0, 0.0, 0.0, &depth});
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 10; ++x) {
                const bool striped = r.hatched && (x + y) % 8 < 3;
                EXPECT_EQ(at(image, x, y), striped ? stripe : unchanged)
                    << "base " << r.base << " at " << x << "," << y;
            }
        }
    }
}

TEST(PlaneBand, TintsBySceneDepthAgainstTheBandAndConfidence) {
    // The plane is flat at 2; the scene's sharpest frame and its confidence are
    // uniform, so every pixel gets the same tint over (100, 100, 100).
    const auto table = core::FocusTable::equal_steps(10);
    struct Row {
        float scene;
        float confidence;
        double band;
        std::array<std::uint8_t, 3> expected;
    };
    const Row rows[] = {
        {2.7f, 1.0f, 0.0, {70, 155, 95}},     // within the smallest band of 0.75: green, α = 0.5
        {1.3f, 1.0f, 0.0, {70, 155, 95}},
        {2.8f, 1.0f, 0.0, {119, 105, 88}},    // just beyond it, later: orange at a quarter strength (α = 0.125)
        {1.2f, 1.0f, 0.0, {93, 103, 119}},    // earlier: blue
        {3.4f, 1.0f, 1.5, {70, 155, 95}},     // a wider band
        {6.25f, 1.0f, 0.75, {168, 118, 56}},  // 3.5 frames beyond the band: strength 0.875
        {9.0f, 1.0f, 0.75, {178, 120, 50}},   // 6.25 beyond: full strength (α = 0.5)
        {2.0f, 0.5f, 0.0, {85, 128, 98}},     // half confidence halves the tint
        {2.0f, 0.25f, 0.0, {93, 114, 99}},    // the lowest confidence that still tints
        {2.0f, 0.24f, 0.0, {100, 100, 100}},  // below it: left as composited
    };
    for (const Row& r : rows) {
        const auto depth = depth_of(4, 3, [&](std::uint32_t, std::uint32_t) { return r.scene; }, r.confidence);
        PreviewImage image = filled(4, 3, 100, 100, 100);
        render::plane_band(image, {table, 0.0, 0.0, 2.0, 0.0, 0.0, r.band, &depth});
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                const auto p = at(image, x, y);
                EXPECT_EQ((std::array<std::uint8_t, 3>{p[0], p[1], p[2]}), r.expected)
                    << "scene " << r.scene << " confidence " << r.confidence << " band " << r.band;
                EXPECT_EQ(p[3], 7);
            }
        }
    }
}

TEST(PlaneBand, NonFinitePlanesAndEmptyImagesDoNotCrash) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto table = core::FocusTable::equal_steps(4);
    const auto depth = depth_of(4, 3, [](std::uint32_t x, std::uint32_t) { return float(x); }, 1.0f);
    for (const double base : {nan, inf, -inf}) {
        for (const double band : {0.0, nan, inf}) {
            PreviewImage image = filled(5, 4, 100, 100, 100);
            render::plane_band(image, {table, 0.0, 0.0, base, inf, nan, band, &depth});
            EXPECT_EQ(image.pixels.size(), 5u * 4u * 4u);
        }
    }
    // A depth or confidence that is not a number leaves the pixel as composited.
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [index, confidence] : {std::pair{fnan, 1.0f}, std::pair{1.0f, fnan}}) {
        const auto unknown = depth_of(4, 3, [&](std::uint32_t, std::uint32_t) { return index; }, confidence);
        PreviewImage image = filled(5, 4, 100, 100, 100);
        render::plane_band(image, {table, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, &unknown});
        EXPECT_EQ(image.pixels, filled(5, 4, 100, 100, 100).pixels) << index << " " << confidence;
    }
    for (const auto& [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}, std::pair{0u, 0u}}) {
        PreviewImage image = filled(w, h, 1, 2, 3);
        render::plane_band(image, {table, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, &depth});
        render::peaking(image, 0.5f);
        EXPECT_TRUE(image.pixels.empty());
    }
}

TEST(Peaking, MarksInteriorEdgesAboveTheSensitivityThreshold) {
    // A 3 × 3 grey image with a dark left column: the centre's Sobel magnitude is
    // 4·v; the threshold is 140 − 110·sensitivity, held to 30 … 140.
    struct Row {
        float sensitivity;
        std::uint8_t v;
        bool marked;
    };
    const Row rows[] = {
        {0.0f, 36, true},  {0.0f, 35, false},  // 140 is not above 140
        {0.5f, 22, true},  {0.5f, 21, false},  // 85
        {1.0f, 8, true},   {1.0f, 7, false},   // 30
        {-3.0f, 35, false}, {2.0f, 8, true},   // outside 0 … 1: the nearer end
    };
    for (const Row& r : rows) {
        PreviewImage image = filled(3, 3, r.v, r.v, r.v);
        for (std::uint32_t y = 0; y < 3; ++y) {
            image.pixels[y * 12] = image.pixels[y * 12 + 1] = image.pixels[y * 12 + 2] = 0;
        }
        const PreviewImage source = image;
        const std::array<std::uint8_t, 4> red{255, 40, 40, 7};
        render::peaking(image, r.sensitivity);
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 3; ++x) {
                const bool centre = x == 1 && y == 1;
                EXPECT_EQ(at(image, x, y), centre && r.marked ? red : at(source, x, y))
                    << "sensitivity " << r.sensitivity << " v " << r.v << " at " << x << "," << y;
            }
        }
    }
}

TEST(Peaking, TestsEveryPixelAgainstTheUnmarkedImage) {
    // Columns 0, 0, 200, 200, 200: pixels 1 and 2 of the middle row sit on the
    // edge; pixel 3 does not, and would if pixel 2's red mark were read back.
    PreviewImage image = filled(5, 3, 200, 200, 200);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 2; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                image.pixels[(y * 5 + x) * 4 + c] = 0;
            }
        }
    }
    render::peaking(image, 0.5f);
    const std::array<std::uint8_t, 4> red{255, 40, 40, 7};
    EXPECT_EQ(at(image, 1, 1), red);
    EXPECT_EQ(at(image, 2, 1), red);
    EXPECT_EQ(at(image, 3, 1), (std::array<std::uint8_t, 4>{200, 200, 200, 7}));
    for (std::uint32_t x = 0; x < 5; ++x) {
        EXPECT_NE(at(image, x, 0), red) << "border " << x;
        EXPECT_NE(at(image, x, 2), red) << "border " << x;
    }
}

TEST(Peaking, NeedsThreeRowsAndThreeColumns) {
    struct Row {
        std::uint32_t width, height;
    };
    for (const Row r : {Row{2, 5}, Row{5, 2}, Row{1, 1}}) {
        PreviewImage image = filled(r.width, r.height, 0, 0, 0);
        for (std::size_t i = 0; i < image.pixels.size(); i += 8) {
            image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 255;  // a checkerboard of columns
        }
        const PreviewImage source = image;
        render::peaking(image, 1.0f);
        EXPECT_EQ(image.pixels, source.pixels) << r.width << "x" << r.height;
    }
}

TEST(ApplyOverlay, EveryKindAboveOneIsFocusPeaking) {
    const auto table = core::FocusTable::equal_steps(3);
    const auto depth = depth_of(6, 5, [](std::uint32_t, std::uint32_t) { return 1.0f; }, 1.0f);
    PreviewImage source = filled(6, 5, 90, 90, 90);
    source.pixels[(2 * 6 + 3) * 4 + 1] = 255;
    PreviewImage expected = source;
    render::peaking(expected, 0.3f);
    ASSERT_NE(expected.pixels, source.pixels);
    for (const std::uint32_t kind : {2u, 7u, std::numeric_limits<std::uint32_t>::max()}) {
        PreviewImage image = source;
        render::apply_overlay(image, kind, 0.3f, {table, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, &depth});
        EXPECT_EQ(image.pixels, expected.pixels) << "kind " << kind;
    }
}
