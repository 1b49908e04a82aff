/*
 * Tests ScreenColour, which make builds from an optional image profile and an optional display
 * profile. text() describes the pair, and apply converts RGBA8 rows in place when a transform
 * exists. LittleCMS builds the test profiles in memory: built-in sRGB and a gamma-2.2 wide-gamut
 * profile, each with a chosen description. The cases cover missing profiles (assumed sRGB),
 * identical profiles (no transform), unreadable profiles (no transform, shown unconverted), blank
 * descriptions, and conversion that must match row by row.
 */
#include "colour/colour.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::colour {
namespace {

using Bytes = ScreenColour::Bytes;

// Serialises the profile to ICC bytes with a size query and then a write into a buffer of that
// size. It closes the handle, so the caller hands the profile over.
Bytes save(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
    Bytes bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
    cmsCloseProfile(profile);
    return bytes;
}

void describe(cmsHPROFILE profile, const wchar_t* text) {
    // The MLU is freed right after the write, so cmsWriteTag must keep its own copy.
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetWide(mlu, "en", "US", text);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
}

// A gamma-2.2 RGB profile with Adobe RGB's primaries: wider than sRGB in green.
Bytes wide_gamut(const wchar_t* text) {
    cmsCIExyY white;
    // A 6504 K white point, close to D65.
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile was built from the curves already, so the shared gamma is freed once here.
    cmsFreeToneCurve(gamma);
    describe(profile, text);
    return save(profile);
}

Bytes srgb(const wchar_t* text) {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    describe(profile, text);
    return save(profile);
}

TEST(ScreenColour, MissingProfilesAreAssumedSrgbAndStillConverted) {
    const ScreenColour colour = ScreenColour::make(std::nullopt, std::nullopt);
    // Both missing sides fall back to the built-in sRGB profile, and a transform is still made.
    EXPECT_EQ(colour.text(), "Colour: sRGB built-in (assumed) → display sRGB built-in (assumed).");
    EXPECT_TRUE(colour.has_transform());

    const ScreenColour one_side = ScreenColour::make(wide_gamut(L"Wide"), std::nullopt);
    EXPECT_EQ(one_side.text(), "Colour: Wide → display sRGB built-in (assumed).");
    EXPECT_TRUE(one_side.has_transform());
}

TEST(ScreenColour, IdenticalProfilesNameBothAndLeavePixelsAlone) {
    const Bytes profile = wide_gamut(L"Studio Display");
    const ScreenColour colour = ScreenColour::make(profile, profile);
    EXPECT_EQ(colour.text(), "Colour: Studio Display → display Studio Display.");
    EXPECT_FALSE(colour.has_transform());

    std::vector<std::uint8_t> pixels{255, 0, 0, 255, 10, 200, 30, 7};
    const auto before = pixels;
    // The width is in pixels: the 8 bytes are two RGBA pixels. With no transform, they stay
    // exactly as they were.
    colour.apply(pixels, 2);
    EXPECT_EQ(pixels, before);
}

TEST(ScreenColour, UnreadableProfileLeavesPreviewUnconverted) {
    const std::string unreadable = "Colour: a profile could not be read; shown unconverted.";
    const Bytes good = srgb(L"sRGB");
    const struct {
        const char* name;
        std::optional<Bytes> image;
        std::optional<Bytes> display;
    } cases[] = {
        {"empty image profile", Bytes{}, good},
        {"empty display profile", good, Bytes{}},
        {"empty image profile, no display profile", Bytes{}, std::nullopt},
        {"garbage display profile", good, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        {"both empty and identical", Bytes{}, Bytes{}},
    };
    // Any empty or unparsable profile on either side gives the same message and no transform, even
    // when both sides are equal.
    for (const auto& c : cases) {
        const ScreenColour colour = ScreenColour::make(c.image, c.display);
        EXPECT_EQ(colour.text(), unreadable) << c.name;
        EXPECT_FALSE(colour.has_transform()) << c.name;
    }
}

TEST(ScreenColour, BlankDescriptionsAreUnnamedOthersKeptAsRead) {
    const struct {
        const wchar_t* description;
        std::string name;
    } cases[] = {
        {L"", "unnamed profile"},
        {L"   ", "unnamed profile"},
        {L"\t\u00A0\u3000", "unnamed profile"},
        {L"  Padded  ", "  Padded  "},
        {L"Écran · 4K", "Écran · 4K"},
    };
    // Descriptions made only of whitespace (tab, no-break space, ideographic space) read as
    // unnamed; any other text is shown unchanged, padding included.
    for (const auto& c : cases) {
        const ScreenColour colour = ScreenColour::make(std::nullopt, wide_gamut(c.description));
        EXPECT_EQ(colour.text(), "Colour: sRGB built-in (assumed) → display " + c.name + ".")
            << c.name;
    }
}

TEST(ScreenColour, ConvertsToAWiderGamutRowByRowKeepingAlpha) {
    const ScreenColour colour = ScreenColour::make(srgb(L"sRGB"), wide_gamut(L"Wide"));
    ASSERT_TRUE(colour.has_transform());

    // Three pixels a row, each row its own colours, so a row converted with
    // another row's offset or length shows.
    constexpr std::uint32_t width = 3;
    constexpr std::uint32_t height = 64;
    std::vector<std::uint8_t> image;
    for (std::uint32_t y = 0; y < height; ++y) {
        // The grey level v is y * 4, which reaches 252 at y = 63 and so fits a byte.
        const auto v = static_cast<std::uint8_t>(y * 4);
        // Each row has three RGBA pixels: pure green, a grey, and red with a row-dependent green.
        // The distinct alphas (17, 99, 200) show whether alpha is touched.
        const std::uint8_t row[] = {0, 255, 0, 17, v, v, v, 99, 255, v, 0, 200};
        image.insert(image.end(), std::begin(row), std::end(row));
    }
    const auto original = image;
    colour.apply(image, width);

    for (std::uint32_t y = 0; y < height; ++y) {
        // A row is 12 bytes (3 pixels × 4 channels). Converting it alone must give the same bytes
        // as its place in the whole-image call.
        std::vector<std::uint8_t> row(original.begin() + y * 12, original.begin() + y * 12 + 12);
        colour.apply(row, width);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), image.begin() + y * 12)) << "row " << y;
        const std::uint8_t* p = image.data() + y * 12;
        EXPECT_EQ(p[3], 17);
        EXPECT_EQ(p[7], 99);
        EXPECT_EQ(p[11], 200);
        // Greys stay neutral on both sides.
        EXPECT_EQ(p[4], p[5]);
        EXPECT_EQ(p[5], p[6]);
    }
    // sRGB's pure green lies inside the wider gamut, away from its primary.
    EXPECT_FALSE(image[0] == 0 && image[1] == 255 && image[2] == 0)
        << int(image[0]) << "," << int(image[1]) << "," << int(image[2]);
}

TEST(ScreenColour, WidthZeroConvertsNothing) {
    const ScreenColour colour = ScreenColour::make(srgb(L"sRGB"), wide_gamut(L"Wide"));
    std::vector<std::uint8_t> pixels{0, 255, 0, 255};
    // A width of zero forms no rows, so the pixels come back unchanged.
    colour.apply(pixels, 0);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{0, 255, 0, 255}));
}

}  // namespace
}  // namespace quorel::colour
