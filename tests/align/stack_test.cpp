/*
 * Checks stack alignment. align_stack chains the pair fits of neighbouring frames into one
 * transform per frame that carries it into frame 0, plus a residual and a measured brightness for
 * each frame. StackAlignment answers queries over those vectors: the most magnified frame, the
 * breathing spread of scales, the transform from a reference frame into another, and the
 * brightness gain between two frames. Frames are wave images; a StackAlignment can also be filled
 * by hand with chosen scales, so the queries are checked apart from any image fitting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "align/pair.hpp"
#include "align/stack.hpp"
#include "wave_image.hpp"

using namespace quorel::align;
using quorel::core::Similarity;

namespace {

// A 320 × 240 frame whose normalised coordinates map into frame 0's by
// `to_first`, with its brightness multiplied by k.
LumaImage frame(const Similarity& to_first, double k) { return wave_image(320, 240, to_first, k); }

// Fills a StackAlignment by hand: pure scales, zero residuals and, unless given, brightness 1000
// for every frame so that gains come out as 1.
StackAlignment with_scales(std::vector<double> scales, std::vector<double> brightness = {}) {
    StackAlignment s;
    for (const double scale : scales) {
        s.transforms.push_back({scale, 0.0, 0.0, 0.0});
    }
    s.residuals.assign(scales.size(), 0.0);
    s.brightness = brightness.empty() ? std::vector<double>(scales.size(), 1000.0) : brightness;
    return s;
}

// Compares the four similarity coefficients one by one against the same tolerance.
void expect_near(const Similarity& found, const Similarity& expected, double tolerance,
                 const char* what) {
    EXPECT_NEAR(found.a, expected.a, tolerance) << what;
    EXPECT_NEAR(found.b, expected.b, tolerance) << what;
    EXPECT_NEAR(found.tx, expected.tx, tolerance) << what;
    EXPECT_NEAR(found.ty, expected.ty, tolerance) << what;
}

}  // namespace

TEST(Similarities, ComposeAppliesTheSecondFirstAndInverseUndoes) {
    // The rows include a quarter turn (a = 0, b = 1) and pure shifts.
    const Similarity rows[][2] = {
        {{1.01, 0.02, 0.1, -0.2}, {0.98, -0.01, -0.03, 0.05}},
        {{0.0, 1.0, 0.0, 0.0}, {2.0, 0.0, 1.0, 1.0}},
        {{1.0, 0.0, 0.5, 0.5}, {1.0, 0.0, -0.5, 0.25}},
    };
    // compose(t, p) must match applying p and then t at two points, and composing with an inverse
    // from either side must give the identity.
    for (const auto& [t, p] : rows) {
        const Similarity tp = compose(t, p);
        for (const auto& [x, y] : {std::pair{0.3, -0.4}, std::pair{-1.0, 0.7}}) {
            const auto direct = t.apply(p.apply(x, y).x, p.apply(x, y).y);
            const auto composed = tp.apply(x, y);
            EXPECT_NEAR(composed.x, direct.x, 1e-15);
            EXPECT_NEAR(composed.y, direct.y, 1e-15);
        }
        expect_near(compose(t, inverse(t)), Similarity::identity(), 1e-15, "t ∘ t⁻¹");
        expect_near(compose(inverse(p), p), Similarity::identity(), 1e-15, "p⁻¹ ∘ p");
    }
}

TEST(AlignStack, RecoversKnownScalesReferenceBreathingAndGains) {
    // Each scale maps its frame into frame 0; the smallest, 0.992 at index 2, marks the most
    // magnified frame, and breathing is 1.01 / 0.992 − 1 ≈ 0.018.
    const std::vector<double> scales{1.0, 1.006, 0.992, 1.01, 1.003};
    // Frames 3 and 4 are brightened by 15 % and darkened by 10 %.
    const std::vector<double> exposure{1.0, 1.0, 1.0, 1.15, 0.9};
    std::vector<LumaImage> lumas;
    for (std::size_t i = 0; i < scales.size(); ++i) {
        lumas.push_back(frame({scales[i], 0.0, 0.0, 0.0}, exposure[i]));
    }
    const StackAlignment alignment = align_stack(lumas);
    ASSERT_EQ(alignment.transforms.size(), 5u);
    ASSERT_EQ(alignment.residuals.size(), 5u);
    ASSERT_EQ(alignment.brightness.size(), 5u);
    EXPECT_EQ(alignment.transforms[0], Similarity::identity());
    EXPECT_EQ(alignment.residuals[0], 0.0);
    for (std::size_t i = 0; i < scales.size(); ++i) {
        // 0.05 pixel of a 320-pixel frame at its edge.
        expect_near(alignment.transforms[i], {scales[i], 0.0, 0.0, 0.0}, 0.05 / 160, "transform");
        EXPECT_LT(alignment.residuals[i], 0.01);
    }
    EXPECT_EQ(alignment.most_magnified(), 2u);
    EXPECT_NEAR(alignment.breathing(), 1.01 / 0.992 - 1.0, 1e-4);

    const std::size_t reference = alignment.most_magnified();
    expect_near(alignment.relative_transform(reference, reference), Similarity::identity(), 1e-15,
                "reference");
    // T_3⁻¹ ∘ T_2 scales by 0.992 / 1.01 ≈ 0.982.
    expect_near(alignment.relative_transform(reference, 3), {0.992 / 1.01, 0.0, 0.0, 0.0}, 1e-4,
                "frame 3");
    EXPECT_EQ(alignment.relative_gain(reference, reference), 1.0f);
    // Frames 0 and 1 share the reference's exposure, so their gain is exactly 1.
    for (const std::size_t f : {0u, 1u}) {
        EXPECT_EQ(alignment.relative_gain(reference, f), 1.0f) << f;
    }
    // Gain is reference brightness over frame brightness, 1 / 1.15 for the brighter frame 3.
    EXPECT_NEAR(alignment.relative_gain(reference, 3), 1.0 / 1.15, 2e-3);
    EXPECT_NEAR(alignment.relative_gain(reference, 4), 1.0 / 0.9, 2e-3);
}

TEST(AlignStack, ChainsExactlyThePairFitsOfNeighbours) {
    // Each frame's one pyramid serves both of its pairs; the fits must be the
    // ones two separately built pyramids give, to the last bit.
    std::vector<LumaImage> lumas;
    for (const double scale : {1.0, 1.004, 0.995, 1.008}) {
        lumas.push_back(frame({scale, 0.001, 0.002, -0.001}, 1.0));
    }
    const StackAlignment alignment = align_stack(lumas);
    // Transform k + 1 is transform k composed with the pair fit from frame k to frame k + 1,
    // starting from frame 0's identity.
    Similarity chained = Similarity::identity();
    for (std::size_t k = 0; k + 1 < lumas.size(); ++k) {
        const PairAlignment pair = align_pair(lumas[k], lumas[k + 1]);
        chained = compose(chained, pair.transform);
        EXPECT_EQ(alignment.transforms[k + 1], chained) << k;
        EXPECT_EQ(alignment.residuals[k + 1], pair.residual) << k;
    }
}

TEST(AlignStack, EmptyAndSingleFrameStacks) {
    const StackAlignment empty = align_stack({});
    EXPECT_TRUE(empty.transforms.empty() && empty.residuals.empty() && empty.brightness.empty());
    EXPECT_EQ(empty.most_magnified(), 0u);
    // Queries on an empty alignment answer 0.
    EXPECT_EQ(empty.breathing(), 0.0);

    const std::vector<LumaImage> one{frame(Similarity::identity(), 1.0)};
    const StackAlignment single = align_stack(one);
    EXPECT_EQ(single.transforms, std::vector<Similarity>{Similarity::identity()});
    EXPECT_EQ(single.residuals, std::vector<double>{0.0});
    ASSERT_EQ(single.brightness.size(), 1u);
    // Brightness is in raw 16-bit units; the wave texture centres on 0.5, so it comes out near
    // half of 65535.
    EXPECT_NEAR(single.brightness[0], 0.5 * 65535, 0.05 * 65535);
    EXPECT_EQ(single.most_magnified(), 0u);
}

TEST(AlignStack, AFrameOutsideTheReferenceFramingHasBrightnessOne) {
    // Frame 1's pair fit fails (featureless), so it stays on the identity;
    // a frame without any pixel has no grid point inside.
    std::vector<LumaImage> lumas{frame(Similarity::identity(), 1.0),
                                 LumaImage{std::vector<std::uint16_t>(100 * 80, 0), 100, 80},
                                 LumaImage{{}, 0, 0}};
    const StackAlignment alignment = align_stack(lumas);
    // An all-black frame measures brightness 0.
    EXPECT_EQ(alignment.brightness[1], 0.0);
    EXPECT_EQ(alignment.brightness[2], 1.0);
    EXPECT_EQ(alignment.relative_gain(0, 1), 1.0f);  // infinite ratio
}

TEST(StackAlignment, MostMagnifiedIsTheFirstSmallestNonNanScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> scales;
        std::size_t reference;
    };
    const Row rows[] = {
        {{}, 0},
        {{0.5}, 0},
        {{1.0, 1.0}, 0},
        {{1.0, 0.99, 0.99, 1.01}, 1},
        {{nan, 1.02, 1.01}, 2},
        {{1.0, nan, 0.999}, 2},
        {{nan, nan}, 0},
    };
    // NaN scales are skipped, ties keep the lower index, and when no scale is a number the answer
    // is 0.
    for (const Row& r : rows) {
        EXPECT_EQ(with_scales(r.scales).most_magnified(), r.reference) << r.scales.size();
    }
}

TEST(StackAlignment, BreathingIsTheSpreadOfFiniteScales) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::vector<double> scales;
        double breathing;
    };
    const Row rows[] = {
        {{1.0, 1.0, 1.0}, 0.0},
        {{1.0, 1.012, 1.006}, 1.012 / 1.0 - 1.0},
        {{1.0, nan, 1.02}, 1.02 - 1.0},
        {{0.0, 1.0}, 0.0},  // no positive smallest scale
        {{}, 0.0},          // nothing to spread, not −1
        {{nan}, 0.0},
    };
    // Largest over smallest finite scale, minus 1, so 1.0, 1.012 and 1.006 give 0.012; a smallest
    // scale of 0, an empty list or only NaN give 0.
    for (const Row& r : rows) {
        EXPECT_EQ(with_scales(r.scales).breathing(), r.breathing) << r.scales.size();
    }
}

TEST(StackAlignment, RelativeGainIgnoresDifferencesWithinThreeTenthsOfAPercent) {
    struct Row {
        double reference, frame;
        float gain;
    };
    // Gain is reference over frame brightness, replaced by 1 when it is within 0.3 % of 1 or not
    // finite: 1003/1000 = 1.003 stays 1, while 1003.1/1000 passes through.
    const Row rows[] = {
        {1000.0, 1000.0, 1.0f},
        {1003.0, 1000.0, 1.0f},  // 1.003 is still negligible
        {997.1, 1000.0, 1.0f},
        {1003.1, 1000.0, static_cast<float>(1003.1 / 1000.0)},
        {996.9, 1000.0, static_cast<float>(996.9 / 1000.0)},
        {1000.0, 0.0, 1.0f},  // infinite ratio
        {0.0, 0.0, 1.0f},     // NaN ratio
        {2000.0, 1000.0, 2.0f},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(with_scales({1.0, 1.0}, {r.reference, r.frame}).relative_gain(0, 1), r.gain)
            << r.reference << " / " << r.frame;
    }
}

TEST(StackAlignment, RelativeTransformMapsTheReferenceIntoTheFrame) {
    StackAlignment s = with_scales({1.0, 1.0, 1.0});
    // Different scales, turns and shifts in the two frames keep the round trip from being trivial.
    s.transforms[1] = {1.01, 0.02, 0.03, -0.01};
    s.transforms[2] = {0.99, -0.01, -0.02, 0.04};
    // R(p) = T_f⁻¹(T_r(p)): reference point → frame 0 → frame f.
    const Similarity r = s.relative_transform(1, 2);
    // Carrying the result back through T_2 must land where T_1 sends the original point.
    const auto p = r.apply(0.4, -0.3);
    const auto in_first = s.transforms[1].apply(0.4, -0.3);
    const auto back = s.transforms[2].apply(p.x, p.y);
    EXPECT_NEAR(back.x, in_first.x, 1e-15);
    EXPECT_NEAR(back.y, in_first.y, 1e-15);
    EXPECT_EQ(s.relative_transform(0, 0), Similarity::identity());

    // A frame transform without inverse gives the identity instead of NaN.
    s.transforms[2] = {0.0, 0.0, 0.1, 0.1};
    EXPECT_EQ(s.relative_transform(1, 2), Similarity::identity());
}
