/*
 * Runs the whole pipeline on a synthetic stack whose truth is known: frame order, focus, framing,
 * hot and dead pixels, per-pixel depth and an all-in-focus image. It checks loading, defect
 * listing and repair, both depth maps and a full-band export against that truth. The fixture
 * generates, writes and loads the stack once in SetUpTestSuite and shares it through static
 * pointers with every test. A last test loads and exports photographed stacks found on disk and
 * skips those that are absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/stack.hpp"
#include "app/text.hpp"
#include "core/geometry.hpp"
#include "io/read.hpp"
#include "support/temp_dir.hpp"
#include "tools/make_stack/output.hpp"
#include "tools/make_stack/plan.hpp"

using namespace quorel;
using namespace quorel::app;
using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// A generated stack with its ground truth, loaded once for every test here.
class GeneratedStack : public ::testing::Test {
protected:
    // The generator writes the frames into a "stack" subfolder of dir_ and its truth files beside
    // it. That is why the load reads dir_/stack and truth() joins names directly onto dir_.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        make_stack::StackOptions o;
        o.width = 480;
        o.height = 320;
        o.frames = 12;
        o.drift = 4.0;  // far enough per frame for defects to be told from the scene
        o.seed = 3;
        o.output = dir_->path();
        auto planned = make_stack::plan_stack(o);
        ASSERT_TRUE(planned.has_value()) << planned.error();
        plan_ = new make_stack::StackPlan(std::move(*planned));
        // Progress messages from writing and loading are discarded.
        const auto written = make_stack::write_stack(*plan_, [](const std::string&) {});
        ASSERT_TRUE(written.has_value()) << written.error();
        auto loaded = stack::load(dir_->path() / "stack", [](const LoadProgress&) {});
        ASSERT_TRUE(loaded.has_value()) << fmt::format("{:#}", loaded.error());
        stack_ = new LoadedStack(std::move(*loaded));
    }
    // Deletes in the reverse order of creation.
    static void TearDownTestSuite() {
        delete stack_;
        delete plan_;
        delete dir_;
    }

    static const LoadedStack& s() { return *stack_; }
    static const make_stack::StackPlan& plan() { return *plan_; }
    // Ground-truth files written by the generator, such as depth.f32 and all_in_focus.tif.
    static fs::path truth(const char* name) { return dir_->path() / name; }

private:
    static inline TempDir* dir_ = nullptr;
    static inline make_stack::StackPlan* plan_ = nullptr;
    static inline LoadedStack* stack_ = nullptr;
};

}  // namespace

TEST_F(GeneratedStack, TakesOrderFocusAndFramingFromTheFrames) {
    ASSERT_EQ(s().frames.size(), plan().frames.size());
    for (std::size_t k = 0; k < s().frames.size(); ++k) {
        EXPECT_EQ(file_name(s().frames[k].path), plan().frames[k].file_name);
    }
    EXPECT_EQ(s().focus, plan().focus);
    EXPECT_EQ(s().reference, plan().reference);
    double lo = INFINITY;
    double hi = 0.0;
    for (const auto& f : plan().frames) {
        lo = std::min(lo, f.magnification);
        hi = std::max(hi, f.magnification);
    }
    // Breathing is compared with the spread of the planned magnifications, in per cent.
    // Magnifications from 1.00 to 1.03 give (1.03 / 1.00 − 1) × 100 = 3, and the measured value
    // must lie within 0.2 of that.
    EXPECT_NEAR(s().alignment.breathing() * 100.0, (hi / lo - 1.0) * 100.0, 0.2);
}

TEST_F(GeneratedStack, ListsEveryHotAndDeadPixelAndInventsNone) {
    const auto& truth = plan().defects;
    ASSERT_FALSE(truth.empty());
    // The plan's defects form one list for all frames, so each must appear in every frame's list.
    for (std::size_t f = 0; f < s().defects.frames.size(); ++f) {
        const auto& listed = s().defects.frames[f];
        for (const auto& d : truth) {
            EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& p) { return p.x == d.x && p.y == d.y; }))
                << "frame " << f << " misses " << d.x << ", " << d.y;
        }
        // A scene speck within two pixels of a defect is confirmed by that
        // defect's own candidates in the other frames, so it may be listed too;
        // anything further away is invented.
        for (const auto& p : listed) {
            EXPECT_TRUE(std::ranges::any_of(truth, [&](const auto& d) {
                // Chebyshev distance of at most 2 pixels on each axis. Each difference is taken as
                // max minus min, so it is never negative.
                return std::max(d.x, p.x) - std::min(d.x, p.x) <= 2 && std::max(d.y, p.y) - std::min(d.y, p.y) <= 2;
            })) << "frame " << f << " invents " << p.x << ", " << p.y;
        }
    }
    // Repaired: no listed pixel keeps its stuck value.
    auto frame = io::read_rgb16(s().frames[5].path.string());
    ASSERT_TRUE(frame.has_value());
    // repair overwrites the listed pixels of frame 5 in place. A pixel with all three channels at
    // 65535, or all at 0, counts as still stuck.
    s().defects.repair(5, *frame);
    for (const auto& d : plan().defects) {
        const auto px = frame->pixel(d.x, d.y);
        const bool stuck = (px[0] == 65535 && px[1] == 65535 && px[2] == 65535) || (px[0] == 0 && px[1] == 0 && px[2] == 0);
        EXPECT_FALSE(stuck) << d.x << ", " << d.y;
    }
}

TEST_F(GeneratedStack, DepthMapFindsTheTrueFrameWhereItIsConfident) {
    const std::uint32_t W = plan().options.width;
    const std::uint32_t H = plan().options.height;
    std::vector<float> depth(std::size_t{W} * H);
    std::ifstream f(truth("depth.f32"), std::ios::binary);
    // depth.f32 holds W × H raw floats, row by row: the true frame index for each full-resolution
    // pixel.
    f.read(reinterpret_cast<char*>(depth.data()), static_cast<std::streamsize>(depth.size() * sizeof(float)));
    ASSERT_TRUE(f.good());
    for (const core::DepthMap* map : {&s().depth.plain, &s().depth.favoured}) {
        const core::ImageGeometry grid{map->width, map->height};
        const core::ImageGeometry full{W, H};
        std::size_t confident = 0;
        std::size_t close = 0;
        for (std::uint32_t cy = 0; cy < map->height; ++cy) {
            for (std::uint32_t cx = 0; cx < map->width; ++cx) {
                const std::size_t i = std::size_t{cy} * map->width + cx;
                if (map->confidence[i] < 0.5f) {
                    continue;
                }
                // Maps each cell's centre through normalized coordinates onto the full-resolution
                // pixel under it. The clamps keep a centre that lands on the far edge inside the
                // last column or row.
                const core::Vec2 n = grid.pixel_center(cx, cy);
                const core::Vec2 p = full.from_normalized(n.x, n.y);
                const auto x = std::min(static_cast<std::uint32_t>(p.x), W - 1);
                const auto y = std::min(static_cast<std::uint32_t>(p.y), H - 1);
                ++confident;
                // A cell is close when its index lies within half a frame of the truth, that is,
                // when it rounds to the true frame.
                close += std::abs(map->index[i] - depth[std::size_t{y} * W + x]) <= 0.5f;
            }
        }
        // More than a quarter of the cells must pass the 0.5 confidence cut, and at least 90 % of
        // those must be close.
        ASSERT_GT(confident, map->index.size() / 4);
        const double share = static_cast<double>(close) / static_cast<double>(confident);
        EXPECT_GE(share, 0.9);
    }
}

TEST_F(GeneratedStack, ExportAtTheWidestBandMatchesTheAllInFocusImage) {
    Edit e = Edit::make(s());
    // Band 11 for these 12 frames, the full span of frame positions, so every frame contributes.
    e.band = static_cast<double>(s().frames.size() - 1);
    const TempDir out;
    const fs::path target = out.path() / "all.tif";
    const auto done = exporting::export_tiff(e, s(), target, [](const std::string&) {});
    ASSERT_TRUE(done.has_value()) << fmt::format("{:#}", done.error());
    const auto got = io::read_rgb16(target.string());
    const auto want = io::read_rgb16(truth("all_in_focus.tif").string());
    ASSERT_TRUE(got.has_value() && want.has_value());
    ASSERT_EQ(got->width(), want->width());
    ASSERT_EQ(got->height(), want->height());
    // Frames drift up to 4 px per frame: compare where every frame has data.
    const std::uint32_t margin = 64;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::uint32_t y = margin; y + margin < got->height(); ++y) {
        for (std::uint32_t x = margin; x + margin < got->width(); ++x) {
            const auto a = got->pixel(x, y);
            const auto b = want->pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const double d = (static_cast<double>(a[c]) - static_cast<double>(b[c])) / 65535.0;
                sum += d * d;
                ++count;
            }
        }
    }
    // PSNR with channels scaled to 0…1 is 10·log10(1 / MSE). An MSE of 1e-4 gives 40 dB, and the
    // 42 dB floor allows an MSE up to about 6.3e-5.
    const double psnr = 10.0 * std::log10(1.0 / (sum / static_cast<double>(count)));
    // 45.6 dB measured on this stack.
    EXPECT_GE(psnr, 42.0);
}

// Real stacks photographed by others; the test runs only where they are installed.
TEST(RealStacks, LoadInCaptureOrderWithTheirBreathingAndNoInventedDefects) {
    // QUOREL_REAL_STACKS names the root folder. Without that folder the whole test is skipped, and
    // each missing stack folder below is passed over.
    const fs::path root = QUOREL_REAL_STACKS;
    if (!fs::exists(root)) {
        GTEST_SKIP() << "no real stacks at " << root;
    }
    struct Row {
        const char* folder;
        std::size_t frames;
        double breathing_lo, breathing_hi;  // per cent
    };
    // Each row gives the expected frame count and the accepted breathing range in per cent.
    const std::vector<Row> rows{
        {"pcb_tilted", 7, 2.5, 4.5},
        {"pcb_button", 10, 12.0, 18.0},
        {"ring_macro", 6, 4.0, 6.0},
        {"heatsink_scope", 13, 1.5, 3.5},
    };
    for (const Row& r : rows) {
        const fs::path folder = root / r.folder;
        if (!fs::exists(folder)) {
            continue;
        }
        const auto loaded = stack::load(folder, [](const LoadProgress&) {});
        ASSERT_TRUE(loaded.has_value()) << r.folder << ": " << fmt::format("{:#}", loaded.error());
        const LoadedStack& s = *loaded;
        ASSERT_EQ(s.frames.size(), r.frames) << r.folder;
        for (std::size_t k = 1; k < s.frames.size(); ++k) {
            // Frames must load sorted by file name, strictly increasing.
            EXPECT_LT(file_name(s.frames[k - 1].path), file_name(s.frames[k].path)) << r.folder;
        }
        const double breathing = s.alignment.breathing() * 100.0;
        EXPECT_GE(breathing, r.breathing_lo) << r.folder;
        EXPECT_LE(breathing, r.breathing_hi) << r.folder;
        // A photographed stack must have no pixel listed as a defect in any frame.
        EXPECT_EQ(s.defects.most_in_a_frame(), 0u) << r.folder;

        // A full-band export of each stack must write a TIFF with the stack's own width and
        // height.
        Edit e = Edit::make(s);
        e.band = static_cast<double>(s.frames.size() - 1);
        const TempDir out;
        const auto done = exporting::export_tiff(e, s, out.path() / "out.tif", [](const std::string&) {});
        ASSERT_TRUE(done.has_value()) << r.folder << ": " << fmt::format("{:#}", done.error());
        const auto header = io::read_header((out.path() / "out.tif").string());
        ASSERT_TRUE(header.has_value()) << r.folder;
        EXPECT_EQ(header->width, s.width) << r.folder;
        EXPECT_EQ(header->height, s.height) << r.folder;
    }
}
