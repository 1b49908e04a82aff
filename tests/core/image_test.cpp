/*
 * Checks RgbImage construction and addressing and ImageGeometry's mapping between pixels and
 * normalised coordinates. from_samples needs width × height × 3 interleaved samples and reports a
 * mismatch as a BufferSizeError with plain and debug text. In normalised coordinates the longer
 * side spans −1 to 1. Similarity applies a complex scale-and-rotate factor followed by a shift.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "core/geometry.hpp"
#include "core/image.hpp"
#include "core/transform.hpp"

using namespace quorel::core;

namespace {

// Samples 0 … n−1, so each sample's value is its own offset.
std::vector<std::uint16_t> iota_samples(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    std::iota(v.begin(), v.end(), std::uint16_t{0});
    return v;
}

}  // namespace

TEST(RgbImage, FromSamplesRefusesAWrongLengthWithItsText) {
    // 4 × 2 pixels × 3 = 24 samples needed, one short.
    auto bad = RgbImage16::from_samples(4, 2, iota_samples(23));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().expected, 24u);
    EXPECT_EQ(bad.error().actual, 23u);
    EXPECT_EQ(bad.error().message(), "pixel buffer holds 23 samples, 4x2 RGB needs 24");
    EXPECT_EQ(fmt::format("{}", bad.error()), "pixel buffer holds 23 samples, 4x2 RGB needs 24");
    EXPECT_EQ(bad.error().debug(),
              "BufferSizeError { width: 4, height: 2, expected: 24, actual: 23 }");
}

TEST(RgbImage, ExpectedSizeIsComputedIn64Bits) {
    // 65536 × 65536 × 3 overflows 32 bits to 0; an empty buffer must still fail.
    auto bad = RgbImage8::from_samples(65536, 65536, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().expected, std::size_t{65536} * 65536 * 3);
}

TEST(RgbImage, RowAndPixelAddressInterleavedSamples) {
    auto image = RgbImage16::from_samples(4, 2, iota_samples(24));
    ASSERT_TRUE(image.has_value());
    // Pixel (3, 1) starts at (1 × 4 + 3) × 3 = 21.
    EXPECT_EQ(image->pixel(3, 1), (std::array<std::uint16_t, 3>{21, 22, 23}));
    EXPECT_EQ(image->pixel(0, 0), (std::array<std::uint16_t, 3>{0, 1, 2}));
    const auto row = image->row(1);
    ASSERT_EQ(row.size(), 12u);
    EXPECT_EQ(row.front(), 12);
    EXPECT_EQ(row.back(), 23);
}

TEST(RgbImage, AnEmptyImageIsValid) {
    // Zero width needs zero samples, whatever the height.
    auto image = RgbImage8::from_samples(0, 5, {});
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->height(), 5u);
    EXPECT_TRUE(image->data().empty());
}

TEST(ImageGeometry, ConvertsBetweenPixelsAndNormalisedCoordinates) {
    // Half the longer side is 2, so pixel (0, 0) centres at ((0.5 − 2) / 2, (0.5 − 1) / 2) =
    // (−0.75, −0.25).
    const ImageGeometry g{4, 2};
    EXPECT_EQ(g.half_extent(), 2.0);
    EXPECT_EQ(g.pixel_center(0, 0), (Vec2{-0.75, -0.25}));
    EXPECT_EQ(g.pixel_center(3, 1), (Vec2{0.75, 0.25}));
    EXPECT_EQ(g.to_normalized(0, 0), (Vec2{-1.0, -0.5}));
    EXPECT_EQ(g.normalized_extent(), (Vec2{1.0, 0.5}));
    EXPECT_EQ((ImageGeometry{2, 4}.normalized_extent()), (Vec2{0.5, 1.0}));
}

TEST(ImageGeometry, GridsOfOneFrameNameTheSamePlace) {
    // For 6000 × 4000 the half-extent is 3000: 3000 + 0.25 × 3000 = 3750 and 2000 − 0.1 × 3000 =
    // 1700. The 1500 × 1000 grid scales by a quarter.
    EXPECT_EQ((ImageGeometry{6000, 4000}.from_normalized(0.25, -0.1)), (Vec2{3750.0, 1700.0}));
    EXPECT_EQ((ImageGeometry{1500, 1000}.from_normalized(0.25, -0.1)), (Vec2{937.5, 425.0}));
    const ImageGeometry g{1521, 1141};
    // The round trip must hold at fractional points and outside the image too.
    for (const Vec2 p : {Vec2{0, 0}, Vec2{17.25, 1140.5}, Vec2{1521, 3}, Vec2{-4, 900.125}}) {
        const Vec2 n = g.to_normalized(p.x, p.y);
        const Vec2 back = g.from_normalized(n.x, n.y);
        EXPECT_NEAR(back.x, p.x, 1e-9);
        EXPECT_NEAR(back.y, p.y, 1e-9);
    }
}

TEST(Similarity, ScalesAndRotatesByItsComplexFactor) {
    // Factor 0 + 2i turns (1, 0) into (0, 2) with scale 2. Factor 1 + 0i with shift (0.5, −0.25)
    // moves (1, 1) to (1.5, 0.75).
    const Similarity s{0.0, 2.0, 0.0, 0.0};
    EXPECT_EQ(s.scale(), 2.0);
    EXPECT_EQ(s.apply(1.0, 0.0), (Vec2{0.0, 2.0}));
    EXPECT_EQ((Similarity{1.0, 0.0, 0.5, -0.25}.apply(1.0, 1.0)), (Vec2{1.5, 0.75}));
}
