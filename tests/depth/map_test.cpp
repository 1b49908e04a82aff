#include "depth/map.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "align/luma.hpp"
#include "core/image.hpp"
#include "core/transform.hpp"
#include "depth/energy.hpp"

namespace quorel::depth {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FocusPeak, FindsThePeakItsSubFramePositionContrastNoiseAndWidth) {
    struct Case {
        const char* what;
        std::vector<float> curve;
        Peak expected;
    };
    // Noise of a median second difference m: m · 1.4826 / √6 + 0.02.
    const auto noise = [](float m) { return m * 1.4826f / 2.4494898f + 0.02f; };
    const Case cases[] = {
        {"one frame", {5}, {0, 0, kInf, 1}},
        {"two frames", {1, 3}, {1, 1, kInf, 1}},
        {"flat: the last frame, run to the start counted twice", {2, 2, 2, 2, 2},
         {4, 0, noise(0), 9}},
        {"peak at frame 0: no offset", {5, 3, 1, 1, 1}, {0, 2.8f, noise(0), 3}},
        {"peak at the last frame", {1, 1, 1, 3, 5}, {4, 2.8f, noise(0), 3}},
        {"equal maxima: the later one", {0, 4, 0, 0, 4, 0}, {4, 4 - 8.0f / 6, noise(8), 9}},
        {"parabola vertex", {0, 1, 3, 2, 0}, {2 + 1.0f / 6, 1.8f, noise(1), 3}},
        {"equal neighbour: offset −0.5", {0, 3, 3, 0}, {1.5f, 1.5f, noise(3), 2}},
        {"upper median of an even number of differences", {0, 0, 0, 1, 0, 3},
         {5, 3 - 4.0f / 6, noise(2), 1}},
        // The peak counts as signal, but away from its run the curve is
        // rougher than on its top: the median of all differences stays.
        {"flanks rougher than the peak's top", {1, 5, 1, 5, 8, 14, 16, 14, 8, 5, 1, 5},
         {6, 16 - 83.0f / 12, noise(4), 5}},
        {"plateau inside the stack", {0, 0, 5, 5, 5, 5, 5, 0, 0},
         {5.5f, 5 - 25.0f / 9, noise(5), 5}},
        {"five frames on each side: no base", {0, 0, 0, 0, 0, 10, 8, 8, 8, 8, 8},
         {5 + 1.0f / 3, 10 - 50.0f / 11, noise(0), 11}},
        {"six frames on one side: its minimum is the base", {0, 0, 0, 0, 0, 10, 8, 8, 8, 8, 8, 8},
         {5 + 1.0f / 3, 2, noise(0), 13}},
        {"the larger of both minima", {1, 0, 0, 0, 0, 0, 10, 8, 8, 8, 8, 8, 8},
         {6 + 1.0f / 3, 2, noise(0), 13}},
    };
    for (const Case& c : cases) {
        const Peak p = focus_peak(c.curve);
        EXPECT_FLOAT_EQ(p.position, c.expected.position) << c.what;
        EXPECT_FLOAT_EQ(p.contrast, c.expected.contrast) << c.what;
        EXPECT_FLOAT_EQ(p.noise, c.expected.noise) << c.what;
        EXPECT_EQ(p.width, c.expected.width) << c.what;
    }
}

TEST(FocusPeak, ShortCurvesMeasureTheirNoiseAwayFromAPeakItsNeighboursRiseWith) {
    struct Case {
        const char* what;
        std::vector<float> curve;
        float confidence;
    };
    // Counted among the noise, the peak's own second differences hold the
    // noise near its contrast and leave a sharp peak of a short stack without
    // confidence. A spike whose neighbours do not rise with it is no focus
    // peak: its curve keeps them. The noise-only curves are featureless cells
    // of a synthetic stack, each with one spike that stands alone.
    const Case cases[] = {
        {"sharp one-frame peak", {3.0f, 3.2f, 2.9f, 3.1f, 6.5f, 14.0f, 6.8f, 3.1f, 2.9f, 3.0f}, 1},
        {"two-frame-wide peak", {3.0f, 3.2f, 2.9f, 6.0f, 12.5f, 13.0f, 6.5f, 3.1f, 2.9f, 3.0f, 3.1f, 3.0f}, 1},
        {"three-frame-wide peak at the first frame", {13.0f, 12.8f, 12.4f, 6.0f, 3.1f, 2.9f, 3.0f, 3.2f, 2.8f},
         1},
        {"flat", {4, 4, 4, 4, 4, 4, 4, 4}, 0},
        {"noise with a spike beside a dip",
         {3.10f, 4.43f, 3.89f, 3.48f, 3.82f, 4.07f, 2.30f, 5.42f, 3.91f, 3.65f, 3.38f, 3.33f}, 0},
        {"noise with a spike",
         {4.48f, 3.41f, 3.11f, 3.06f, 2.93f, 3.37f, 4.84f, 3.17f, 3.25f, 3.48f, 3.90f, 1.61f}, 0},
        {"noise with a spike early",
         {3.64f, 4.15f, 4.78f, 3.88f, 4.29f, 3.29f, 2.15f, 3.77f, 3.45f, 3.27f, 3.29f, 3.09f}, 0},
        {"noise with a low bump its neighbours rise with",
         {2.73f, 1.60f, 3.02f, 4.01f, 4.88f, 4.16f, 3.54f, 4.17f, 3.30f, 3.28f, 3.32f, 3.33f}, 0},
        // Its noise is the median of all ten differences, 0.8: a contrast of
        // 7.2 − 41.1 / 12 over 0.8 · 1.4826 / √6 + 0.02 is 7.49 noise units.
        {"a tall spike standing alone keeps every difference",
         {3.1f, 3.4f, 2.9f, 3.2f, 3.0f, 7.2f, 2.8f, 3.3f, 3.0f, 3.2f, 2.9f, 3.1f}, 0.4359f},
        // With a narrow depth of field per step, focus between two frames
        // leaves the peak frame's other neighbour at the floor.
        {"focus between frames 2 and 1", {2.81f, 14.67f, 15.27f, 4.47f, 4.64f, 3.70f, 4.46f, 4.63f}, 1},
        {"focus between frames 1 and 2", {4.99f, 16.05f, 13.32f, 4.44f, 3.60f, 3.13f, 2.92f, 1.52f}, 1},
        {"focus between frames 5 and 6: the rising neighbour is next to the last frame",
         {4.63f, 4.46f, 3.70f, 4.64f, 4.47f, 15.27f, 14.67f, 2.81f}, 1},
        // Texture blurred into a smooth patch in the frames focused farthest
        // from it: two frames at an end of the stack, with nothing beyond them
        // to show a fall.
        {"a pair of frames at the start of the stack",
         {11.34f, 15.65f, 4.84f, 3.86f, 3.83f, 3.62f}, 0},
        {"a pair of frames at the end of the stack",
         {3.99f, 3.88f, 3.40f, 4.08f, 12.54f, 12.25f}, 0},
        // With the end frame the higher, the curve falls from it inward.
        {"a peak on the first frame with its neighbour",
         {15.65f, 11.34f, 4.84f, 3.86f, 3.83f, 3.62f}, 1},
        // Rise 4.5 above the upper median 4.0 and 3.78 above the mean 4.72:
        // the neighbour stands 1.0 and 0.28 above them, short of a quarter of
        // each (1.125, 0.95), so the peak's differences count as noise. Over
        // the lower median 3.8 it would stand 1.2, past a quarter of 4.7.
        {"a neighbour short of a quarter of the rise", {8.5f, 5.0f, 3.4f, 3.6f, 3.8f, 4.0f}, 0},
        // 5.125 − 4.0 is exactly a quarter of 8.5 − 4.0.
        {"a neighbour exactly a quarter of the rise above the median",
         {8.5f, 5.125f, 3.4f, 3.6f, 3.8f, 4.0f}, 1},
        {"a neighbour exactly a quarter of the rise, the peak last",
         {4.0f, 3.8f, 3.6f, 3.4f, 5.125f, 8.5f}, 1},
        // The mean is 1.0: a rise of exactly three leaves the peak's
        // differences out of the noise (0.10 with them).
        {"a rise of exactly three above the mean",
         {0.25f, 0, 0.5f, 0, 0.25f, 0, 3.0f, 4.0f}, 0.2912f},
        // A bright pad's defocused light on the smooth board beside it, in the
        // frames focused far from the pad: a rise of 2.7 stays noise.
        {"soft light beside a bright edge",
         {4.15f, 4.10f, 4.38f, 4.60f, 3.82f, 4.26f, 4.98f, 5.81f, 7.78f, 7.02f}, 0.0378f},
        // Its run leaves one difference untouched: the three that hold the
        // peak frame are left out instead.
        {"a wide peak on a short curve",
         {4.71f, 6.37f, 7.74f, 11.08f, 10.34f, 7.71f, 5.66f, 5.51f, 5.58f}, 0.8108f},
        // A shelf beside the peak lifts the median to the neighbours' height;
        // they still rise above the mean.
        {"a peak on a shelf", {8.28f, 8.83f, 12.47f, 8.91f, 8.49f, 5.01f, 4.63f, 3.98f, 4.05f}, 0.9499f},
        // The differences that reach into the run from its flanks, not only
        // those centred in it, carry the peak's curvature.
        {"a run whose flanks still fall steeply",
         {4.49f, 8.65f, 15.55f, 16.53f, 12.92f, 4.51f, 4.14f, 4.05f, 3.64f}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(focus_peak(c.curve).confidence(), c.confidence, 1e-3f) << c.what;
    }
}

TEST(FocusPeak, ReusedScratchGivesTheSameResultAsFresh) {
    PeakScratch scratch;
    const std::vector<float> long_curve{0, 1, 2, 3, 9, 3, 2, 1, 0, 0, 0, 0, 4, 1};
    const std::vector<float> short_curve{2, 7, 1};
    const Peak first = focus_peak(long_curve, scratch);
    const Peak second = focus_peak(short_curve, scratch);
    const Peak fresh = focus_peak(short_curve);
    EXPECT_EQ(second.noise, fresh.noise);
    EXPECT_EQ(second.width, fresh.width);
    EXPECT_EQ(first.width, focus_peak(long_curve).width);
}

TEST(FocusPeakDeathTest, RefusesAnEmptyCurve) {
    EXPECT_DEATH(focus_peak(std::vector<float>{}), "at least one frame");
}

TEST(PeakConfidence, RisesFromFourToTwelveNoiseUnitsAboveAContrastOfPointThree) {
    struct Case {
        float contrast, noise, expected;
    };
    const Case cases[] = {
        {0.29f, 0.001f, 0.0f},  // too little contrast, however quiet
        {0.4f, 0.1f, 0.0f},     // 4 noise units
        {0.8f, 0.1f, 0.5f},     // 8
        {1.2f, 0.1f, 1.0f},     // 12
        {5.0f, 0.1f, 1.0f},
        {0.35f, 0.1f, 0.0f},    // below 4 units: held at 0
        {5.0f, kInf, 0.0f},     // fewer than three frames
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ((Peak{0, c.contrast, c.noise, 1}).confidence(), c.expected)
            << c.contrast << " / " << c.noise;
    }
    EXPECT_TRUE(std::isnan((Peak{0, 1.0f, kNaN, 1}).confidence()));
}

TEST(DistrustWidePeaks, FadesConfidenceFromThreeToSixTimesTheMedianConfidentWidth) {
    struct Case {
        std::vector<float> confidence, widths, expected;
    };
    const Case cases[] = {
        // Confident widths 1, 1, 3: median 1, so w = 3.
        {{1, 1, 1, 0.4f, 0.2f}, {1, 1, 3, 4.5f, 6}, {1, 1, 1, 0.2f, 0}},
        {{1, 1, 1, 1, 1}, {1, 1, 1, 6, 4.5f}, {1, 1, 1, 0, 0.5f}},
        // Of an even count the upper median: widths 1, 1, 3, 3 give w = 9.
        {{1, 1, 1, 1, 0.3f}, {1, 3, 1, 3, 13.5f}, {1, 1, 1, 1, 0.15f}},
        // Confident widths 3, 5, 7: median 5, so w = 15.
        {{1, 1, 1, 0.4f}, {5, 7, 3, 22.5f}, {1, 1, 1, 0.2f}},
        // A width far beyond any stack's still counts in the median.
        {{1, 1, 1}, {2, 5000, 2}, {1, 0, 1}},
        // No cell reaches 0.5: nothing changes.
        {{0.4f, 0.49f}, {50, 1}, {0.4f, 0.49f}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> confidence = c.confidence;
        distrust_wide_peaks(confidence, c.widths);
        ASSERT_EQ(confidence.size(), c.expected.size());
        for (std::size_t i = 0; i < confidence.size(); ++i) {
            EXPECT_FLOAT_EQ(confidence[i], c.expected[i]) << "cell " << i;
        }
    }
}

// A 4 × 4 energy map whose every cell holds `value` (log2 units), or whose
// value is its column index when `ramp` is set.
EnergyMap flat_map(float value, bool ramp = false) {
    EnergyMap m;
    m.width = 4;
    m.height = 4;
    m.energy.resize(16);
    for (std::size_t i = 0; i < 16; ++i) {
        m.energy[i] = static_cast<std::uint16_t>((ramp ? static_cast<float>(i % 4) : value) * 2048);
    }
    return m;
}

// Normalised centre of cell (x, y) of a 4 × 4 grid.
double centre(std::uint32_t c) { return (c + 0.5 - 2.0) / 2.0; }

TEST(FocusCurve, FillsDefectGapsFromTheCurvesOwnGoodEntries) {
    const float values[] = {1, 2, 4, 8, 16};
    struct Case {
        std::vector<std::size_t> gaps;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{}, {1, 2, 4, 8, 16}},
        {{1}, {1, 2.5f, 4, 8, 16}},
        {{0}, {2, 2, 4, 8, 16}},           // before the first good entry: its value
        {{4}, {1, 2, 4, 8, 8}},            // after the last: its value
        {{0, 1}, {4, 4, 4, 8, 16}},
        {{1, 2, 3}, {1, 4.75f, 8.5f, 12.25f, 16}},
        {{0, 2, 4}, {2, 2, 5, 8, 8}},
        {{0, 1, 2, 3, 4}, {1, 2, 4, 8, 16}},  // every frame a gap: sampled as if clean
    };
    const std::vector<core::Similarity> sims(5);
    for (const Case& c : cases) {
        std::vector<EnergyMap> maps;
        for (const float v : values) {
            maps.push_back(flat_map(v));
        }
        for (const std::size_t g : c.gaps) {
            maps[g].defect_cells = {5};  // cell (1, 1)
        }
        std::vector<float> curve(5);
        focus_curve(maps, sims, centre(1), centre(1), curve);
        EXPECT_EQ(curve, c.expected) << "gaps " << c.gaps.size();
    }
}

TEST(FocusCurve, AGapIsAnySampleWhoseFourCellsTouchADefect) {
    // Frame 1 has a defect at cell (2, 1); frames 0 and 2 read 2 and 6.
    struct Case {
        const char* what;
        double x, y;
        core::Similarity frame1;
        float expected;
    };
    const Case cases[] = {
        {"the right neighbour, though weighted 0", centre(1), centre(1), {}, 4.0f},
        {"the lower neighbour", centre(2), centre(0), {}, 4.0f},
        {"the cell itself", centre(2), centre(1), {}, 4.0f},
        {"two cells to the left", centre(0), centre(1), {}, 3.0f},
        {"shifted onto it by the similarity", centre(0), centre(1), {1, 0, 0.5, 0}, 4.0f},
        {"below it", centre(2), centre(2), {}, 3.0f},
        // A position that is not a number stands on cell (0, 0), far from the defect.
        {"nowhere", centre(2), centre(1), {1, 0, std::nan(""), std::nan("")}, 3.0f},
    };
    for (const Case& c : cases) {
        std::vector<EnergyMap> maps{flat_map(2), flat_map(3), flat_map(6)};
        maps[1].defect_cells = {6};
        const std::vector<core::Similarity> sims{{}, c.frame1, {}};
        std::vector<float> curve(3);
        focus_curve(maps, sims, c.x, c.y, curve);
        EXPECT_EQ(curve[1], c.expected) << c.what;
    }
}

TEST(FocusCurve, ReadsEachFrameThroughItsSimilarityAtCellCentres) {
    // Energies equal to the column index; a half-size similarity maps column 3's
    // centre (0.75) to 0.375, i.e. cell position 2 + 0.375·2 − 0.5 = 2.25.
    const std::vector<EnergyMap> maps{flat_map(0, true), flat_map(0, true)};
    const std::vector<core::Similarity> sims{{}, {0.5, 0, 0, 0}};
    std::vector<float> curve(2);
    focus_curve(maps, sims, centre(3), centre(0), curve);
    EXPECT_EQ(curve, (std::vector<float>{3.0f, 2.25f}));
}

TEST(RowCurves, AreTheFocusCurvesAtEveryCellCentre) {
    // Six frames of random codes on a 70 × 9 grid (a row longer than one batch
    // of cells, not a whole number of fours): every entry must be the very
    // value focus_curve gives at the cell centre.
    constexpr std::uint32_t W = 70;
    constexpr std::uint32_t H = 9;
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<core::Similarity> sims;
        std::vector<std::vector<std::uint32_t>> defects;
    };
    const Case cases[] = {
        {"turned, scaled, off the grid, undefined; defects in three frames",
         {{},
          {1.02 * std::cos(0.2), 1.02 * std::sin(0.2), 0.01, -0.02},
          {1.0, 0.0, nan, 0.0},
          {1.0, 0.0, 1.5, -0.9},  // every read clamped
          {0.97, -0.01, -0.004, 0.05},
          {1.0, 0.0, 0.0, nan}},
         {{}, {}, {3 * W + 10, 3 * W + 11, 5 * W + 66}, {}, {0, 4 * W + 35}, {W + 30}}},
        {"a defect in every frame at one cell, so some curves are all gaps",
         std::vector<core::Similarity>(6),
         std::vector<std::vector<std::uint32_t>>(6, {4 * W + 20})},
        // Row 3's cells read rows 3 and 4; those next to the defect touch it.
        {"a defect in half the frames, in the row below the one read",
         std::vector<core::Similarity>(6),
         {{}, {4 * W + 20}, {4 * W + 20}, {}, {4 * W + 20}, {}}},
    };
    for (const Case& c : cases) {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> code(0, 65535);
        std::vector<EnergyMap> maps(6);
        for (std::size_t i = 0; i < maps.size(); ++i) {
            maps[i].width = W;
            maps[i].height = H;
            maps[i].energy.resize(std::size_t{W} * H);
            for (auto& e : maps[i].energy) {
                e = static_cast<std::uint16_t>(code(random));
            }
            maps[i].defect_cells = c.defects[i];
        }
        const double h = W / 2.0;
        std::vector<float> curves(std::size_t{W} * maps.size());
        std::vector<float> curve(maps.size());
        for (std::uint32_t y = 0; y < H; ++y) {
            row_curves(maps, c.sims, y, curves);
            for (std::uint32_t x = 0; x < W; ++x) {
                focus_curve(maps, c.sims, (x + 0.5 - W / 2.0) / h, (y + 0.5 - H / 2.0) / h,
                            curve);
                for (std::size_t i = 0; i < maps.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(curves[x * maps.size() + i]),
                              std::bit_cast<std::uint32_t>(curve[i]))
                        << c.what << ": cell " << x << ", " << y << ", frame " << i;
                }
            }
        }
    }
}

float no_guide(std::size_t, double, double) { return 0.5f; }

TEST(DepthMap, OneFrameGivesNoConfidence) {
    const std::vector<EnergyMap> maps{flat_map(0, true)};
    const std::vector<core::Similarity> sims(1);
    const DepthMaps d = depth_map(maps, sims, true, no_guide);
    EXPECT_EQ(d.plain.width, 4u);
    EXPECT_EQ(d.plain.height, 4u);
    EXPECT_EQ(d.plain.index, std::vector<float>(16, 0.0f));
    EXPECT_EQ(d.plain.confidence, std::vector<float>(16, 0.0f));
}

TEST(DepthMap, FavoursTheNearSurfaceOnlyOnReducedGrids) {
    // 12 frames of a 12 × 12 grid: a sharp peak at frame 2 in the left five
    // columns, at frame 9 in the rest, so every cell is confident.
    const std::uint32_t N = 12;
    struct Case {
        std::uint32_t scale;
        float column5;  // favoured depth of the far cells next to the step
    };
    for (const Case c : {Case{1, 9.0f}, Case{2, 2.0f}}) {
        std::vector<EnergyMap> maps(N);
        for (std::uint32_t k = 0; k < N; ++k) {
            maps[k].width = N;
            maps[k].height = N;
            maps[k].scale = c.scale;
            for (std::uint32_t i = 0; i < N * N; ++i) {
                const float d = static_cast<float>(k) - (i % N < 5 ? 2.0f : 9.0f);
                maps[k].energy.push_back(
                    static_cast<std::uint16_t>((4.0f + 8.0f / (1.0f + d * d)) * 2048));
            }
        }
        const std::vector<core::Similarity> sims(N);
        const DepthMaps d = depth_map(maps, sims, true, no_guide);
        EXPECT_EQ(d.plain.confidence, std::vector<float>(N * N, 1.0f));
        EXPECT_EQ(d.favoured.confidence, d.plain.confidence);
        for (std::uint32_t i = 0; i < N * N; ++i) {
            const float plain = i % N < 5 ? 2.0f : 9.0f;
            EXPECT_EQ(d.plain.index[i], plain) << "scale " << c.scale << " cell " << i;
            EXPECT_EQ(d.favoured.index[i], i % N == 5 ? c.column5 : plain)
                << "scale " << c.scale << " cell " << i;
        }
    }
}

TEST(DepthMap, AGridWithoutCellsGivesOneUntrustedCell) {
    for (const auto& [w, h] : {std::pair{0u, 3u}, std::pair{3u, 0u}}) {
        EnergyMap empty;
        empty.width = w;
        empty.height = h;
        const std::vector<EnergyMap> maps{empty, empty};
        const std::vector<core::Similarity> sims(2);
        const DepthMaps d = depth_map(maps, sims, false, no_guide);
        for (const core::DepthMap* m : {&d.plain, &d.favoured}) {
            EXPECT_EQ(m->width, 1u);
            EXPECT_EQ(m->height, 1u);
            EXPECT_EQ(m->index, std::vector<float>{0.0f});
            EXPECT_EQ(m->confidence, std::vector<float>{0.0f});
        }
    }
}

TEST(DepthMapDeathTest, RefusesMissingFramesOrTransforms) {
    const std::vector<EnergyMap> maps{flat_map(1), flat_map(2)};
    const std::vector<core::Similarity> one(1);
    EXPECT_DEATH(depth_map({}, {}, true, no_guide), "no frames");
    EXPECT_DEATH(depth_map(maps, one, true, no_guide), "one transform per frame");
}

// A textured plane tilted through the stack: the scene point at column x is
// sharpest at frame depth(x) = 1 + 5·x/W, and frame k blurs it by a Gaussian of
// 0.9 pixel per frame of distance. Luma-only texture of random 2 × 2 blocks.
struct TiltedStack {
    static constexpr std::uint32_t W = 200;
    static constexpr std::uint32_t H = 150;
    static constexpr std::size_t kFrames = 8;
    static constexpr double kBlurPerFrame = 0.9;
    static double depth(double x) { return 1.0 + 5.0 * x / W; }

    std::vector<core::RgbImage16> frames;

    TiltedStack() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.15f, 0.85f);
        std::vector<float> texture(std::size_t{W} * H);
        for (std::uint32_t y = 0; y < H; y += 2) {
            for (std::uint32_t x = 0; x < W; x += 2) {
                const float v = u(rng);
                for (std::uint32_t i = 0; i < 4; ++i) {
                    texture[std::size_t{y + i / 2} * W + x + i % 2] = v;
                }
            }
        }
        // Blurred copies at whole numbers of frames' distance; a pixel between
        // two distances blends the two copies.
        std::vector<std::vector<float>> levels;
        for (std::size_t d = 0; d < kFrames; ++d) {
            levels.push_back(blur(texture, kBlurPerFrame * static_cast<double>(d)));
        }
        for (std::size_t k = 0; k < kFrames; ++k) {
            std::vector<std::uint16_t> samples(std::size_t{W} * H * 3);
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    const double d = std::abs(static_cast<double>(k) - depth(x + 0.5));
                    const auto lo = static_cast<std::size_t>(d);
                    const std::size_t hi = std::min(lo + 1, kFrames - 1);
                    const double t = d - static_cast<double>(lo);
                    const std::size_t i = std::size_t{y} * W + x;
                    const double v = levels[lo][i] * (1.0 - t) + levels[hi][i] * t;
                    const auto s = static_cast<std::uint16_t>(v * 65535.0 + 0.5);
                    samples[i * 3] = samples[i * 3 + 1] = samples[i * 3 + 2] = s;
                }
            }
            frames.push_back(*core::RgbImage16::from_samples(W, H, std::move(samples)));
        }
    }

    static std::vector<float> blur(const std::vector<float>& in, double sigma) {
        if (sigma == 0.0) {
            return in;
        }
        const int r = static_cast<int>(std::ceil(3.0 * sigma));
        std::vector<double> k(2 * r + 1);
        double total = 0.0;
        for (int i = -r; i <= r; ++i) {
            k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
            total += k[i + r];
        }
        const auto pass = [&](const std::vector<float>& src, bool across) {
            std::vector<float> out(src.size());
            for (int y = 0; y < static_cast<int>(H); ++y) {
                for (int x = 0; x < static_cast<int>(W); ++x) {
                    double acc = 0.0;
                    for (int i = -r; i <= r; ++i) {
                        const int sx = across ? std::clamp(x + i, 0, static_cast<int>(W) - 1) : x;
                        const int sy = across ? y : std::clamp(y + i, 0, static_cast<int>(H) - 1);
                        acc += k[i + r] * src[static_cast<std::size_t>(sy) * W + sx];
                    }
                    out[static_cast<std::size_t>(y) * W + x] = static_cast<float>(acc / total);
                }
            }
            return out;
        };
        return pass(pass(in, true), false);
    }
};

TEST(DepthMap, RecoversATiltedPlaneWithinHalfAFrameOnTexturedCells) {
    const TiltedStack stack;
    std::vector<EnergyMap> energies;
    std::vector<align::LumaImage> lumas;
    for (const core::RgbImage16& frame : stack.frames) {
        // A longest side of 100 cells: 2 × 2 pixel blocks, so the favoured map is refined too.
        energies.push_back(focus_energy(frame, 100));
        lumas.push_back(align::luminance(frame, 100));
    }
    ASSERT_EQ(energies[0].scale, 2u);
    const std::vector<core::Similarity> sims(TiltedStack::kFrames);
    const Guide guide = [&](std::size_t frame, double x, double y) {
        return lumas[frame].at_normalized(x, y);
    };
    const DepthMaps maps = depth_map(energies, sims, true, guide);

    const std::uint32_t W = energies[0].width;
    const std::uint32_t H = energies[0].height;
    for (const core::DepthMap* m : {&maps.plain, &maps.favoured}) {
        ASSERT_EQ(m->width, W);
        ASSERT_EQ(m->height, H);
        for (std::uint32_t y = 0; y < H; ++y) {
            for (std::uint32_t x = 0; x < W; ++x) {
                const std::size_t i = std::size_t{y} * W + x;
                const double truth = TiltedStack::depth((x + 0.5) * 2.0);
                ASSERT_NEAR(m->index[i], truth, 0.5) << "cell " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(maps.plain.confidence, maps.favoured.confidence);
}

}  // namespace
}  // namespace quorel::depth
