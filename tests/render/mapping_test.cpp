/*
 * Tests the resampling pieces behind export: the Lanczos-3 weight table, the exact identity check
 * of FrameMapping, and RowWalk's stepping along a row. The table tests pin a few rows exactly,
 * then check every row's sum and its mirror symmetry. The RowWalk test recomputes each output
 * pixel's source position through the mapping's similarity and the image geometry, and compares it
 * with the walk's linear start-plus-step form.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "core/geometry.hpp"
#include "render/mapping.hpp"

using namespace quorel;
using render::FrameMapping;
using render::RowWalk;

TEST(Lanczos3, RowsWeighTheTapsAroundTheSamplePoint) {
    struct Row {
        std::size_t phase;
        std::array<float, 6> expected;
        float tolerance;
    };
    // Phase 512 is half a pixel: the weights are symmetric, and the sum 2·(0.024457 − 0.13587 +
    // 0.611413) comes to 1.
    const Row rows[] = {
        {0, {0, 0, 1, 0, 0, 0}, 1e-7f},
        {512, {0.024457f, -0.13587f, 0.611413f, 0.611413f, -0.13587f, 0.024457f}, 1e-6f},
        {1024, {0, 0, 0, 1, 0, 0}, 1e-7f},
    };
    const auto& table = render::lanczos3();
    for (const Row& r : rows) {
        for (std::size_t k = 0; k < 6; ++k) {
            EXPECT_NEAR(table[r.phase][k], r.expected[k], r.tolerance) << "row " << r.phase << " tap " << k;
        }
    }
}

TEST(Lanczos3, RowsAreNormalisedAndMirrorAboutTheHalfPhase) {
    const auto& table = render::lanczos3();
    // 1025 rows cover phases 0 through 1024 inclusive, so both phase 0 and phase 1 have a row.
    ASSERT_EQ(table.size(), 1025u);
    for (std::size_t i = 0; i <= 1024; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < 6; ++k) {
            sum += table[i][k];
            // Phase t seen from the other side is phase 1 − t with the taps reversed.
            EXPECT_NEAR(table[i][k], table[1024 - i][5 - k], 1e-6f) << "row " << i << " tap " << k;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << "row " << i;
    }
}

TEST(FrameMapping, OnlyTheExactIdentityWithUnitGainIsIdentity) {
    struct Row {
        FrameMapping mapping;
        bool identity;
    };
    // The last row passes because −0.0 compares equal to 0.0, while offsets as small as 1e-300 or
    // 1e-15 are not treated as identity.
    const Row rows[] = {
        {{}, true},
        {FrameMapping::make(core::Similarity::identity(), 1.0f), true},
        {{1.0, 0.0, 0.0, 0.0, 1.0001f}, false},
        {{1.0, 0.0, 1e-300, 0.0, 1.0f}, false},
        {{1.0 + 1e-15, 0.0, 0.0, 0.0, 1.0f}, false},
        {{1.0, -0.0, -0.0, 0.0, 1.0f}, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.mapping.is_identity(), r.identity)
            << r.mapping.a << " " << r.mapping.b << " " << r.mapping.tx << " " << r.mapping.gain;
    }
}

TEST(RowWalk, FollowsTheMappingOfNormalisedPixelCentres) {
    // Output and proxy share one size, so an output pixel centre mapped into the
    // frame's normalised coordinates and back to pixels (centres on whole
    // numbers) is where the walk must be.
    const FrameMapping mappings[] = {
        {},
        {1.0, 0.0, 0.25, -0.125, 1.0f},
        {0.5, 0.0, 0.0, 0.0, 1.0f},
        {0.98, 0.05, 0.01, -0.02, 1.2f},
    };
    const core::ImageGeometry geometry{12, 7};
    for (const FrameMapping& m : mappings) {
        for (std::uint32_t y = 0; y < geometry.height; ++y) {
            const RowWalk walk = RowWalk::make(m, geometry.width, geometry.height, y);
            for (std::uint32_t x = 0; x < geometry.width; ++x) {
                const core::Vec2 n = geometry.pixel_center(x, y);
                const core::Vec2 q = m.similarity().apply(n.x, n.y);
                const core::Vec2 p = geometry.from_normalized(q.x, q.y);
                // The walk holds only a start and a constant step per pixel, so the mapped
                // positions must be linear in x along each row.
                EXPECT_NEAR(walk.start_x + x * walk.step_x, p.x - 0.5, 1e-9) << m.a << " at " << x << "," << y;
                EXPECT_NEAR(walk.start_y + x * walk.step_y, p.y - 0.5, 1e-9) << m.a << " at " << x << "," << y;
            }
        }
    }
}
