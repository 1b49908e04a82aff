#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "render/export.hpp"

using namespace quorel;
using render::ExportAccumulator;
using render::FrameMapping;
using render::FrameRange;
using render::SelectionParams;
using render::testing::depth_of;
using render::testing::image_of;
using render::testing::uniform;

namespace {

// Positions taken verbatim from a one-row depth map: a band over the whole
// stack makes every pixel take the map's position. Confidence below 0.25 keeps
// the map from steepening its steps.
struct PositionRow {
    core::FocusTable table;
    core::DepthMap depth;
    SelectionParams params() const {
        return {table, 0.0, 0.0, 0.0, 0.0, 0.0, static_cast<double>(table.positions.size()), &depth};
    }
};

PositionRow positions_of(std::size_t frames, const std::vector<float>& values) {
    return {core::FocusTable::equal_steps(frames),
            depth_of(static_cast<std::uint32_t>(values.size()), 1,
                     [&](std::uint32_t x, std::uint32_t) { return values[x]; }, 0.1f)};
}


// One output sample of a single frame read through mapping m, written out tap
// by tap from the filter's definition: rows of six horizontal sums, each added
// up from the leftmost tap, weighted by the vertical phase from the top row.
std::uint16_t resampled_sample(const core::RgbImage16& frame, const FrameMapping& m,
                               std::uint32_t W, std::uint32_t H, std::uint32_t x, std::uint32_t y,
                               std::size_t c) {
    const std::int64_t Wf = frame.width();
    const std::int64_t Hf = frame.height();
    const double ho = std::max(W, H) / 2.0;
    const double hf = static_cast<double>(std::max(Wf, Hf)) / 2.0;
    const double u = (x + 0.5 - W / 2.0) / ho;
    const double v = (y + 0.5 - H / 2.0) / ho;
    const double sx = Wf / 2.0 + (m.a * u - m.b * v + m.tx) * hf - 0.5;
    const double sy = Hf / 2.0 + (m.b * u + m.a * v + m.ty) * hf - 0.5;
    const auto weights = [](double s) {
        const double s0 = std::floor(s);
        const float f = std::clamp(static_cast<float>(s - s0), 0.0f, 1.0f);
        const float scaled = f * 1024.0f;
        auto i = static_cast<std::size_t>(scaled);
        i += scaled - static_cast<float>(i) >= 0.5f ? 1 : 0;
        return render::lanczos3()[i];
    };
    const auto tap = [](double s, std::int64_t k, std::int64_t last) {
        const auto s0 = static_cast<std::int64_t>(std::clamp(std::floor(s), -3.0, last + 3.0));
        return std::clamp<std::int64_t>(s0 - 2 + k, 0, last);
    };
    const auto wx = weights(sx);
    const auto wy = weights(sy);
    float value = 0.0f;
    for (std::int64_t r = 0; r < 6; ++r) {
        float across = 0.0f;
        for (std::int64_t k = 0; k < 6; ++k) {
            const auto p = frame.pixel(static_cast<std::uint32_t>(tap(sx, k, Wf - 1)),
                                       static_cast<std::uint32_t>(tap(sy, r, Hf - 1)));
            across += wx[k] * static_cast<float>(p[c]);
        }
        value += wy[r] * across;
    }
    const float rounded = value * m.gain * 1.0f + 0.5f;
    return rounded >= 65535.0f ? 65535 : (rounded > 0.0f ? static_cast<std::uint16_t>(rounded) : 0);
}

}  // namespace

TEST(ExportAccumulator, FramesNeededSpanTheRoundedPositions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::size_t frames;
        std::vector<float> positions;
        FrameRange expected;
    };
    const Row rows[] = {
        {5, {2.0f, 2.0f, 2.0f}, {2, 2}},
        {5, {0.4f, 1.5f, 2.6f}, {0, 3}},
        {5, {1.0f, 2.0f, 1.5f}, {1, 2}},
        {5, {3.5f, 9.0f}, {3, 4}},        // held to the stack
        {5, {nan, 1.5f, 1.25f}, {0, 2}},  // no depth at the first pixel: the plane's 0
    };
    for (const Row& r : rows) {
        const PositionRow p = positions_of(r.frames, r.positions);
        const auto acc = ExportAccumulator::make(static_cast<std::uint32_t>(r.positions.size()), 1, p.params());
        EXPECT_EQ(acc.frames_needed(), r.expected) << r.positions[0] << " … of " << r.frames;
    }
    // No rows, so no position at all: an empty range.
    const auto table = core::FocusTable::equal_steps(5);
    EXPECT_EQ(ExportAccumulator::make(7, 0, {table}).frames_needed(), (FrameRange{4, 0}));
}

TEST(ExportAccumulator, PositionsAndRowRangesFollowTheSelection) {
    const auto table = core::FocusTable::equal_steps(6);
    const SelectionParams params{table, 0.1, -0.2, 2.5, 1.5, -2.0, 0.0, nullptr};
    const auto acc = ExportAccumulator::make(9, 5, params);
    std::vector<float> row(9);
    for (std::uint32_t y = 0; y < 5; ++y) {
        params.row(9, 5, y, row);
        EXPECT_EQ(std::vector<float>(acc.positions().begin() + y * 9, acc.positions().begin() + (y + 1) * 9), row);
        EXPECT_EQ(acc.row_ranges()[y], std::pair(row.front(), row.back())) << "row " << y;
    }
}

TEST(ExportAccumulator, FinishRoundsTheSumsIntoTheSampleRange) {
    // One uniform 4 × 3 frame added alone at a flat position: the sum is
    // weight × value × gain.
    struct Row {
        double position;
        std::uint16_t value;
        float gain;
        std::uint16_t expected;
    };
    const Row rows[] = {
        {0.5, 2469, 1.0f, 1235},    // 1234.5 rounds up
        {0.25, 1000, 1.0f, 750},
        {0.0, 35000, 2.0f, 65535},  // 70000 is held to 65535
        {0.0, 65535, 1.0f, 65535},
        {0.0, 0, 1.0f, 0},
        {0.5, 1, 1.0f, 1},          // 0.5 rounds up
    };
    const auto table = core::FocusTable::equal_steps(2);
    for (const Row& r : rows) {
        auto acc = ExportAccumulator::make(4, 3, {table, 0.0, 0.0, r.position, 0.0, 0.0, 0.0, nullptr});
        acc.add_frame(0, uniform<std::uint16_t>(4, 3, r.value, r.value, r.value), {1.0, 0.0, 0.0, 0.0, r.gain});
        const auto out = std::move(acc).finish();
        ASSERT_EQ(out.width(), 4u);
        ASSERT_EQ(out.height(), 3u);
        for (const std::uint16_t s : out.data()) {
            ASSERT_EQ(s, r.expected) << r.value << " at " << r.position << " gain " << r.gain;
        }
    }
}

TEST(ExportAccumulator, FilterLobesBeyondTheSampleRangeAreHeld) {
    // A step from 0 to 65535 between columns 3 and 4, read half a pixel to the
    // right: the negative lobe drives column 2 below 0 and the overshoot drives
    // column 4 above 65535; neither may wrap.
    const auto frame = image_of<std::uint16_t>(8, 1, [](std::uint32_t x, std::uint32_t, std::uint32_t) {
        return static_cast<std::uint16_t>(x < 4 ? 0 : 65535);
    });
    const auto table = core::FocusTable::equal_steps(1);
    auto acc = ExportAccumulator::make(8, 1, {table});
    acc.add_frame(0, frame, {1.0, 0.0, 0.125, 0.0, 1.0f});  // h = 4: half a pixel
    const auto out = std::move(acc).finish();
    EXPECT_EQ(out.pixel(0, 0)[0], 0);
    EXPECT_EQ(out.pixel(2, 0)[0], 0);
    EXPECT_EQ(out.pixel(4, 0)[0], 65535);
    EXPECT_EQ(out.pixel(7, 0)[0], 65535);
}

TEST(ExportAccumulator, ResamplesWithTheLanczosPhaseOfEachPixel) {
    // A linear ramp read half a pixel to the right: the symmetric half-phase
    // weights give the midpoint of two columns away from the edges.
    const auto ramp = image_of<std::uint16_t>(16, 3, [](std::uint32_t x, std::uint32_t, std::uint32_t c) {
        return static_cast<std::uint16_t>(1000 * x + 100 * c);
    });
    const auto table = core::FocusTable::equal_steps(1);
    auto acc = ExportAccumulator::make(16, 3, {table});
    acc.add_frame(0, ramp, {1.0, 0.0, 0.5 / 8.0, 0.0, 1.0f});
    const auto out = std::move(acc).finish();
    for (std::uint32_t x = 2; x < 13; ++x) {
        for (std::uint32_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(out.pixel(x, 1)[c], 1000 * x + 500 + 100 * c, 1) << x << " channel " << c;
        }
    }
}

TEST(ExportAccumulator, WholePositionGivesThatFrameThroughItsMapping) {
    // Every pixel at frame 1; frames 0 and 2 are added too and must not show.
    // Frame 1 is read three columns right and one row down (h = 6), times its gain.
    const auto table = core::FocusTable::equal_steps(3);
    const SelectionParams params{table, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, nullptr};
    const auto frame = image_of<std::uint16_t>(12, 8, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint16_t>(100 * x + 1000 * y + c);
    });
    const FrameMapping mapping{1.0, 0.0, 0.5, 1.0 / 6.0, 1.25f};
    auto acc = ExportAccumulator::make(12, 8, params);
    EXPECT_EQ(acc.frames_needed(), (FrameRange{1, 1}));
    acc.add_frame(2, uniform<std::uint16_t>(12, 8, 60000, 60000, 60000), {});
    acc.add_frame(1, frame, mapping);
    acc.add_frame(0, uniform<std::uint16_t>(12, 8, 60000, 60000, 60000), {});
    const auto out = std::move(acc).finish();
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 12; ++x) {
            const auto source = frame.pixel(std::min(x + 3, 11u), std::min(y + 1, 7u));
            for (std::size_t c = 0; c < 3; ++c) {
                ASSERT_EQ(out.pixel(x, y)[c], static_cast<std::uint16_t>(std::floor(1.25 * source[c] + 0.5)))
                    << x << "," << y << " channel " << c;
            }
        }
    }
}

TEST(ExportAccumulator, ReadsAnIdentityFrameOfTheOutputSizeDirectly) {
    const auto frame = image_of<std::uint16_t>(7, 5, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint16_t>((x * 9973 + y * 7919 + c * 104729) % 65536);
    });
    const auto table = core::FocusTable::equal_steps(2);
    auto acc = ExportAccumulator::make(7, 5, {table});
    acc.add_frame(0, frame, {});
    EXPECT_EQ(std::move(acc).finish(), frame);

    // The identity mapping of a frame twice the size is resampled, not copied:
    // columns in pairs along a ramp come back as the ramp.
    const auto twice = image_of<std::uint16_t>(14, 10, [](std::uint32_t x, std::uint32_t, std::uint32_t) {
        return static_cast<std::uint16_t>(2000 * (x / 2) + 5000);
    });
    auto resampled = ExportAccumulator::make(7, 5, {table});
    resampled.add_frame(0, twice, {});
    const auto out = std::move(resampled).finish();
    for (std::uint32_t x = 1; x < 6; ++x) {
        EXPECT_NEAR(out.pixel(x, 2)[0], 2000 * x + 5000, 1) << x;
    }
}

TEST(ExportAccumulator, EachFrameAddsOnlyWithinOneFrameOfItsPositions) {
    // Positions 2.25 … 2.75: frames 2 and 3 blend linearly, the others add
    // nothing, in whatever order the frames arrive.
    const PositionRow p = positions_of(5, {2.25f, 2.5f, 2.75f});
    auto acc = ExportAccumulator::make(3, 1, p.params());
    EXPECT_EQ(acc.frames_needed(), (FrameRange{2, 3}));
    for (const std::size_t k : {4u, 2u, 0u, 3u, 1u}) {
        const auto v = static_cast<std::uint16_t>(1000 * (k + 1));
        acc.add_frame(k, uniform<std::uint16_t>(3, 1, v, v, v), {});
    }
    const auto out = std::move(acc).finish();
    EXPECT_EQ(out.pixel(0, 0)[0], 3250);
    EXPECT_EQ(out.pixel(1, 0)[0], 3500);
    EXPECT_EQ(out.pixel(2, 0)[0], 3750);
}

TEST(ExportAccumulator, ResamplesEveryMappingTapForTapAsTheFilterDefines) {
    // Slight turns read rows converted to floats beforehand, two pixels at a
    // time (an odd width leaves one alone), steep ones the samples themselves;
    // all must give the filter's own sums to the bit, with rows taken in either
    // direction and held at every edge.
    const std::uint32_t W = 301;
    const std::uint32_t H = 160;
    const auto frame = image_of<std::uint16_t>(
        W, H, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            return static_cast<std::uint16_t>((x * 7919 + y * 104729 + c * 31337 + x * y * 13) % 65536);
        });
    const auto table = core::FocusTable::equal_steps(1);
    const FrameMapping mappings[] = {
        {1.0004, 0.0015, 0.003, -0.002, 1.0f},     // focus breathing and a slight turn
        {0.998, -0.004, -0.01, 0.02, 1.07f},       // turned the other way, brighter
        {-1.0, 0.0, 0.0, 0.0, 1.0f},               // half a turn: rows and columns run backwards
        {1.0, 0.0, 0.05, 0.55, 0.9f},              // shifted down past the last row
        {0.9, 0.45, 0.0, 0.0, 1.0f},               // steep: more rows a row than are converted
    };
    for (const FrameMapping& m : mappings) {
        auto acc = ExportAccumulator::make(W, H, {table});
        acc.add_frame(0, frame, m);
        const auto out = std::move(acc).finish();
        for (std::uint32_t y = 0; y < H; ++y) {
            for (std::uint32_t x = 0; x < W; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    ASSERT_EQ(out.pixel(x, y)[c], resampled_sample(frame, m, W, H, x, y, c))
                        << "mapping a " << m.a << " b " << m.b << " at " << x << "," << y
                        << " channel " << c;
                }
            }
        }
    }
}

TEST(ExportAccumulator, FinishWritesOverAnyBufferWithRoom) {
    // The samples of a spent frame (any values, any size) serve as the output
    // when they have room for it.
    const auto table = core::FocusTable::equal_steps(1);
    const auto frame = image_of<std::uint16_t>(
        6, 4, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            return static_cast<std::uint16_t>(1000 * x + 100 * y + c);
        });
    const auto finished = [&](std::vector<std::uint16_t> storage) {
        auto acc = ExportAccumulator::make(6, 4, {table});
        acc.add_frame(0, frame, {});
        return std::move(acc).finish(std::move(storage));
    };
    const std::vector<std::vector<std::uint16_t>> buffers = {
        {}, std::vector<std::uint16_t>(72, 65535), std::vector<std::uint16_t>(5, 7),
        std::vector<std::uint16_t>(200, 123)};
    for (const auto& buffer : buffers) {
        EXPECT_EQ(finished(buffer), frame) << buffer.size() << " samples";
    }
}

TEST(ExportAccumulator, DegenerateSizesAndMappingsDoNotCrash) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto table = core::FocusTable::equal_steps(2);
    // Outputs without pixels.
    for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
        auto acc = ExportAccumulator::make(w, h, {table, 0.0, 0.0, 0.5, 0.0, 0.0, 0.0, nullptr});
        acc.add_frame(0, uniform<std::uint16_t>(4, 4, 9, 9, 9), {0.5, 0.0, 0.0, 0.0, 1.0f});
        const auto out = std::move(acc).finish();
        EXPECT_EQ(out.width(), w);
        EXPECT_EQ(out.height(), h);
    }
    // Frames without pixels add nothing.
    for (const auto& [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
        auto acc = ExportAccumulator::make(4, 4, {table});
        acc.add_frame(0, uniform<std::uint16_t>(w, h, 9, 9, 9), {1.0, 0.0, 0.1, 0.0, 1.0f});
        EXPECT_EQ(std::move(acc).finish(), uniform<std::uint16_t>(4, 4, 0, 0, 0));
    }
    // Non-finite mappings and planes read frame pixels only.
    const FrameMapping mappings[] = {{nan, nan, nan, nan, 1.0f}, {inf, -inf, inf, -inf, 1.0f}, {1.0, 0.0, 1e300, -1e300, 1.0f}};
    for (const FrameMapping& m : mappings) {
        for (const double base : {0.0, nan, -inf}) {
            auto acc = ExportAccumulator::make(5, 3, {table, 0.0, 0.0, base, inf, 0.0, 0.0, nullptr});
            acc.add_frame(0, uniform<std::uint16_t>(6, 4, 300, 400, 500), m);
            acc.add_frame(1, uniform<std::uint16_t>(6, 4, 300, 400, 500), m);
            EXPECT_EQ(std::move(acc).finish(), uniform<std::uint16_t>(5, 3, 300, 400, 500)) << m.a << " base " << base;
        }
    }
}
