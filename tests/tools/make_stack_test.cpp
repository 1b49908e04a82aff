// The synthetic stack generator: what it writes, and that its ground truth
// agrees with the frames it renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <tiffio.h>

#include "tools/make_stack/blur.hpp"
#include "tools/make_stack/optics.hpp"
#include "tools/make_stack/options.hpp"
#include "tools/make_stack/output.hpp"
#include "tools/make_stack/plan.hpp"
#include "tools/make_stack/sensor.hpp"
#include "tools/make_stack/truth.hpp"

namespace ms = quorel::make_stack;
namespace fs = std::filesystem;

namespace {

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    // The name joins the test's name and the process id, so tests in other processes get other
    // folders; anything left under the name by an earlier run is removed, and the folder itself is
    // not created here.
    explicit TempFolder(std::string_view name)
        : path_(fs::temp_directory_path() /
                ("quorel_make_stack_" + std::string(name) + "_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A small, seeded stack (96 × 64, four frames, five defects, seed 11) that tests adjust field by
// field; with a fixed seed every plan made from it is the same.
ms::StackOptions small(const fs::path& out) {
    ms::StackOptions o;
    o.width = 96;
    o.height = 64;
    o.frames = 4;
    o.defects = 5;
    o.seed = 11;
    o.output = out;
    return o;
}

// Reports the planner's error text as a test failure when it refuses.
ms::StackPlan plan_of(const ms::StackOptions& o) {
    auto plan = ms::plan_stack(o);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return *plan;
}

// The progress callback drops every message; the ASSERT ends only this helper, so a caller goes on
// to its next step after a failed write.
void make(const ms::StackPlan& plan) {
    auto written = ms::write_stack(plan, [](const std::string&) {});
    ASSERT_TRUE(written.has_value()) << written.error();
}

// The whole file as bytes; a missing file gives an empty vector, which is why the seed test
// asserts that the bytes are not empty.
std::vector<char> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because directory iteration order is unspecified, so the listings compare equal to fixed
// lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Lets a Tiff handle close its file when it leaves scope, including on an ASSERT's early return.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// A frame's samples as 16-bit values, whatever its depth.
std::vector<std::uint16_t> read_samples(TIFF* t) {
    // Assumes three interleaved samples per pixel: each row holds w × 3 samples, read as single
    // bytes at 8 bits and as two-byte values otherwise.
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    std::vector<std::uint16_t> samples;
    // TIFFScanlineSize gives the bytes of one decoded row, e.g. 96 × 3 × 2 = 576 for a 96-pixel,
    // 16-bit frame.
    std::vector<std::uint8_t> row(TIFFScanlineSize(t));
    for (std::uint32_t y = 0; y < h; ++y) {
        // TIFFReadScanline returns -1 on an error.
        EXPECT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
        for (std::uint32_t i = 0; i < w * 3; ++i) {
            std::uint16_t v = 0;
            if (bits == 8) {
                v = row[i];
            } else {
                // memcpy rather than a cast, since the byte buffer need not be aligned for a
                // 16-bit read.
                std::memcpy(&v, row.data() + 2 * i, 2);
            }
            samples.push_back(v);
        }
    }
    return samples;
}

// A file that will not open is reported and yields no samples.
std::vector<std::uint16_t> read_frame(const fs::path& path) {
    Tiff t(TIFFOpen(path.c_str(), "r"));
    EXPECT_NE(t, nullptr) << path;
    return t ? read_samples(t.get()) : std::vector<std::uint16_t>{};
}

}  // namespace

// Three rows, each pairing options with the compression tag expected in the file: 16-bit Deflate
// with XMP distances, 8-bit LZW with Exif distances, 16-bit uncompressed with neither.
TEST(MakeStack, WritesTheFramesSizesBitDepthCompressionAndMetadataAsked) {
    struct Row {
        std::uint16_t bits;
        ms::Compression compression;
        ms::DistanceTag distances;
        std::uint16_t tiff_compression;
    };
    const Row rows[] = {
        {16, ms::Compression::Deflate, ms::DistanceTag::Xmp, COMPRESSION_ADOBE_DEFLATE},
        {8, ms::Compression::Lzw, ms::DistanceTag::Exif, COMPRESSION_LZW},
        {16, ms::Compression::None, ms::DistanceTag::None, COMPRESSION_NONE},
    };
    // Every frame must embed this profile byte for byte; the size check asks for more than the 128
    // bytes of an ICC header.
    const std::vector<std::uint8_t> icc = ms::srgb_profile();
    ASSERT_GT(icc.size(), 128u);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.bits << "-bit, compression " << row.tiff_compression);
        // Made inside the loop so each row writes into an empty folder, since a second write into
        // a stack folder that holds files is refused.
        TempFolder folder("metadata");
        ms::StackOptions o = small(folder.path());
        o.bits = row.bits;
        o.compression = row.compression;
        o.distances = row.distances;
        const ms::StackPlan plan = plan_of(o);
        make(plan);

        // The truth lies beside the stack folder, which holds the frames alone.
        EXPECT_EQ(names_in(folder.path()),
                  (std::vector<std::string>{"all_in_focus.tif", "depth.f32", "depth.tif", "stack", "truth.json"}));
        EXPECT_EQ(names_in(folder.path() / "stack"),
                  (std::vector<std::string>{"frame_001.tif", "frame_002.tif", "frame_003.tif", "frame_004.tif"}));

        // plan.frames is in stack order, and each frame's file name, distance and capture time
        // come from its FramePlan.
        for (std::size_t f = 0; f < plan.frames.size(); ++f) {
            const ms::FramePlan& frame = plan.frames[f];
            Tiff t(TIFFOpen((folder.path() / "stack" / frame.file_name).c_str(), "r"));
            ASSERT_NE(t, nullptr);
            std::uint32_t w = 0, h = 0;
            std::uint16_t bits = 0, spp = 0, photometric = 0, compression = 0;
            TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
            TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
            TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFGetField(t.get(), TIFFTAG_COMPRESSION, &compression);
            EXPECT_EQ(w, 96u);
            EXPECT_EQ(h, 64u);
            EXPECT_EQ(bits, row.bits);
            EXPECT_EQ(spp, 3);
            EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
            EXPECT_EQ(compression, row.tiff_compression);

            std::uint32_t icc_size = 0;
            void* icc_data = nullptr;
            // The pointer returned for the profile points into libtiff's memory and is copied into
            // a vector before the next field is read.
            ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc_data));
            EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(icc_data),
                                                static_cast<std::uint8_t*>(icc_data) + icc_size),
                      icc);

            std::uint32_t xmp_size = 0;
            void* xmp_data = nullptr;
            // Present exactly when XMP distances were asked for; the distance is written as tenths
            // of a millimetre over 10000, so 3000 tenths (0.3) reads as "3000/10000".
            const bool has_xmp = TIFFGetField(t.get(), TIFFTAG_XMLPACKET, &xmp_size, &xmp_data);
            EXPECT_EQ(has_xmp, row.distances == ms::DistanceTag::Xmp);
            if (has_xmp) {
                const std::string xmp(static_cast<char*>(xmp_data), xmp_size);
                EXPECT_NE(xmp.find("ApproximateFocusDistance=\"" + std::to_string(frame.distance_tenth_mm) +
                                   "/10000\""),
                          std::string::npos)
                    << xmp;
            }

            // Pixels survive the compression exactly.
            const auto light = ms::render_optics(plan, f);
            std::vector<std::uint16_t> expected;
            if (row.bits == 8) {
                const auto image = ms::expose<std::uint8_t>(plan, f, light);
                expected.assign(image.data().begin(), image.data().end());
            } else {
                expected = ms::expose<std::uint16_t>(plan, f, light).data();
            }
            // Read before the switch to the Exif directory below, since that switch changes which
            // directory the handle reads.
            EXPECT_EQ(read_samples(t.get()), expected);

            toff_t exif = 0;
            ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_EXIFIFD, &exif));
            // Makes the Exif sub-directory current, so the fields asked for after this are Exif
            // tags.
            ASSERT_TRUE(TIFFReadEXIFDirectory(t.get(), exif));
            char* date_time = nullptr;
            char* sub_sec = nullptr;
            ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_DATETIMEORIGINAL, &date_time));
            ASSERT_TRUE(TIFFGetField(t.get(), EXIFTAG_SUBSECTIMEORIGINAL, &sub_sec));
            EXPECT_EQ(std::string(date_time), frame.date_time);
            EXPECT_EQ(std::string(sub_sec), frame.sub_sec);
            float distance = 0.0f;  // libtiff hands Exif RATIONALs out as floats
            // Present only when Exif distances were asked for.
            const bool has_distance = TIFFGetField(t.get(), EXIFTAG_SUBJECTDISTANCE, &distance);
            EXPECT_EQ(has_distance, row.distances == ms::DistanceTag::Exif);
            if (has_distance) {
                EXPECT_FLOAT_EQ(distance, static_cast<float>(frame.distance));
            }
        }
    }
}

// Only plans, so the output path is never touched.
TEST(MakeStack, CaptureTimesAndFocusDistancesFollowTheStackOrder) {
    for (const ms::FocusOrder order : {ms::FocusOrder::NearFirst, ms::FocusOrder::FarFirst}) {
        ms::StackOptions o = small("unused");
        o.frames = 6;
        o.order = order;
        const ms::StackPlan plan = plan_of(o);
        for (std::size_t f = 1; f < plan.frames.size(); ++f) {
            // Joins date_time and sub_sec so that frames taken within the same second are still
            // ordered.
            const auto key = [&](std::size_t i) { return plan.frames[i].date_time + "." + plan.frames[i].sub_sec; };
            EXPECT_LT(key(f - 1), key(f));
            EXPECT_LT(plan.frames[f - 1].file_name, plan.frames[f].file_name);
            if (order == ms::FocusOrder::NearFirst) {
                EXPECT_LT(plan.frames[f - 1].distance, plan.frames[f].distance);
            } else {
                EXPECT_GT(plan.frames[f - 1].distance, plan.frames[f].distance);
            }
        }
        // small leaves near and far at the options' defaults, which put the ends of the stack at
        // 0.3 and 1.5.
        EXPECT_DOUBLE_EQ(plan.frames.front().distance, order == ms::FocusOrder::NearFirst ? 0.3 : 1.5);
        EXPECT_DOUBLE_EQ(plan.frames.back().distance, order == ms::FocusOrder::NearFirst ? 1.5 : 0.3);
    }
}

// With the scene drifting, only defects fixed to sensor positions can read the same in every
// frame.
TEST(MakeStack, HotAndDeadPixelsStayAtTheirSensorPositionInEveryFrame) {
    TempFolder folder("defects");
    ms::StackOptions o = small(folder.path());
    o.frames = 5;
    o.defects = 6;
    o.drift = 4.0;  // the scene moves well under the sensor
    const ms::StackPlan plan = plan_of(o);
    make(plan);
    ASSERT_EQ(plan.defects.size(), 6u);
    const std::size_t hot = std::count_if(plan.defects.begin(), plan.defects.end(),
                                          [](const ms::Defect& d) { return d.kind == ms::DefectKind::Hot; });
    // Both kinds must occur, so both the hot and the dead checks are exercised.
    ASSERT_GT(hot, 0u);
    ASSERT_LT(hot, plan.defects.size());
    for (const ms::FramePlan& frame : plan.frames) {
        SCOPED_TRACE(frame.file_name);
        const auto samples = read_frame(folder.path() / "stack" / frame.file_name);
        for (const ms::Defect& d : plan.defects) {
            // Samples are row-major RGB: a defect at (10, 2) in a 96-pixel row starts at (2 × 96 +
            // 10) × 3 = 606.
            const std::size_t i = (std::size_t{d.y} * o.width + d.x) * 3;
            // The expected values assume the default 16-bit output, where a hot pixel is full
            // scale.
            const std::uint16_t want = d.kind == ms::DefectKind::Hot ? 65535 : 0;
            EXPECT_EQ(samples[i], want) << d.x << "," << d.y;
            EXPECT_EQ(samples[i + 1], want);
            EXPECT_EQ(samples[i + 2], want);
        }
        // The scene itself never reaches full scale or black, so the defects
        // are the only such pixels.
        std::size_t full = 0, black = 0;
        // Counts pixels whose three channels are all full scale or all zero.
        for (std::size_t i = 0; i < samples.size(); i += 3) {
            full += samples[i] == 65535 && samples[i + 1] == 65535 && samples[i + 2] == 65535;
            black += samples[i] == 0 && samples[i + 1] == 0 && samples[i + 2] == 0;
        }
        EXPECT_EQ(full, hot);
        EXPECT_EQ(black, plan.defects.size() - hot);
    }
}

// Two runs with one seed into different folders must match byte for byte, and a run with the next
// seed must differ in every file checked.
TEST(MakeStack, OneSeedGivesTheSameFilesAndAnotherSeedAnotherStack) {
    TempFolder first("seed_a");
    TempFolder second("seed_b");
    TempFolder other("seed_c");
    ms::StackOptions o = small(first.path());
    make(plan_of(o));
    o.output = second.path();
    make(plan_of(o));
    o.output = other.path();
    o.seed += 1;
    make(plan_of(o));
    // Paths relative to each output folder; the frames lie under stack/ and the truth files beside
    // it.
    for (const fs::path name : {"stack/frame_001.tif", "stack/frame_004.tif", "truth.json", "depth.f32",
                                "depth.tif", "all_in_focus.tif"}) {
        SCOPED_TRACE(name.string());
        const auto bytes = bytes_of(first.path() / name);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, bytes_of(second.path() / name));
        EXPECT_NE(bytes, bytes_of(other.path() / name));
    }
}

// The first write fills the stack folder; writing the same plan again must fail and say the folder
// is not empty.
TEST(MakeStack, RefusesToWriteIntoAStackFolderThatHoldsFiles) {
    TempFolder folder("again");
    const ms::StackPlan plan = plan_of(small(folder.path()));
    make(plan);
    auto again = ms::write_stack(plan, [](const std::string&) {});
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("is not empty"), std::string::npos) << again.error();
}

// The depth truth names, for every point, the frame in which the point is
// sharpest: around a point whose true depth is t, local contrast in frame k
// (found through the frame's mapping) peaks at the frame nearest t.
TEST(MakeStack, TrueDepthNamesTheFrameInWhichEachPointIsSharpest) {
    // Noise and defects are off, so contrast differs between frames only through how each frame is
    // rendered.
    ms::StackOptions o = small("unused");
    o.width = 320;
    o.height = 240;
    o.frames = 8;
    o.blur = 0.01;
    o.noise = 0.0;
    o.defects = 0;
    const ms::StackPlan plan = plan_of(o);
    const std::vector<float> depth = ms::true_depth(plan);
    const quorel::core::ImageGeometry g = plan.geometry();

    std::vector<std::vector<float>> lumas;
    for (std::size_t f = 0; f < plan.frames.size(); ++f) {
        const ms::FloatImage light = ms::render_optics(plan, f);
        std::vector<float> luma(light.samples.size() / 3);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            // Luma weighted (R + 2G + B) / 4.
            luma[i] = (light.samples[3 * i] + 2 * light.samples[3 * i + 1] + light.samples[3 * i + 2]) / 4;
        }
        lumas.push_back(std::move(luma));
    }
    // Squared Laplacian summed over a 9 × 9 window around (cx, cy).
    const auto contrast = [&](const std::vector<float>& l, int cx, int cy) {
        double sum = 0.0;
        for (int y = cy - 4; y <= cy + 4; ++y) {
            for (int x = cx - 4; x <= cx + 4; ++x) {
                const auto at = [&](int u, int v) { return l[std::size_t(v) * g.width + std::size_t(u)]; };
                const double lap = 4 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
                sum += lap * lap;
            }
        }
        return sum;
    };

    // Every card's centre and points of the surface from the far top to the near bottom.
    std::vector<quorel::core::Vec2> points;
    // A card's normalised scene centre is scaled by the reference frame's magnification and
    // shifted by its drift, then turned into reference pixels.
    for (const ms::Card& card : plan.scene.cards) {
        const ms::FramePlan& ref = plan.frames[plan.reference];
        points.push_back(g.from_normalized(ref.magnification * card.centre.x + ref.drift.x,
                                           ref.magnification * card.centre.y + ref.drift.y));
    }
    // Six points of the surface alone: at 6 %, 50 % and 94 % of the height, near the left and
    // right edges.
    for (const double fy : {0.06, 0.5, 0.94}) {
        for (const double fx : {0.06, 0.94}) {
            points.push_back({fx * o.width, fy * o.height});
        }
    }
    // Each point's true depth t is read at its reference pixel; the frame with the most contrast
    // around the point's image must lie within one frame of t, so t = 3.4 accepts only frames 3
    // and 4.
    for (const quorel::core::Vec2 p : points) {
        const auto px = static_cast<std::uint32_t>(p.x);
        const auto py = static_cast<std::uint32_t>(p.y);
        const float t = depth[std::size_t{py} * o.width + px];
        SCOPED_TRACE(::testing::Message() << "point " << px << "," << py << " at depth " << t);
        std::size_t sharpest = 0;
        double best = -1.0;
        for (std::size_t f = 0; f < plan.frames.size(); ++f) {
            // The reference pixel's centre goes through frame f's mapping, and from_normalized
            // turns the result into frame f's pixels.
            const quorel::core::Vec2 q = plan.mapping(f).apply(g.pixel_center(px, py).x, g.pixel_center(px, py).y);
            const quorel::core::Vec2 at = g.from_normalized(q.x, q.y);
            const int cx = std::clamp(static_cast<int>(at.x), 5, static_cast<int>(o.width) - 6);
            const int cy = std::clamp(static_cast<int>(at.y), 5, static_cast<int>(o.height) - 6);
            const double c = contrast(lumas[f], cx, cy);
            if (c > best) {
                best = c;
                sharpest = f;
            }
        }
        EXPECT_LE(std::abs(static_cast<double>(sharpest) - t), 1.0);
    }
}

// Ten frames in the default near-first order give depths between frame 0 and frame 9.
TEST(MakeStack, TrueDepthSeesCardsInFrontOfTheSurfaceAndTheNearEndAtTheBottom) {
    ms::StackOptions o = small("unused");
    o.width = 300;
    o.height = 200;
    o.frames = 10;
    const ms::StackPlan plan = plan_of(o);
    const std::vector<float> depth = ms::true_depth(plan);
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return depth[std::size_t{y} * o.width + x]; };
    // Near-first: a smaller index is nearer.
    EXPECT_LT(at(150, 195), at(150, 5));
    EXPECT_GT(at(150, 195), 0.0f);
    EXPECT_LT(at(150, 5), 9.0f);
    const quorel::core::ImageGeometry g = plan.geometry();
    const ms::FramePlan& ref = plan.frames[plan.reference];
    for (const ms::Card& card : plan.scene.cards) {
        const quorel::core::Vec2 c = g.from_normalized(ref.magnification * card.centre.x + ref.drift.x,
                                                       ref.magnification * card.centre.y + ref.drift.y);
        const float inside = at(static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.y));
        // The card is the nearest thing at its centre (another card may overlap it).
        EXPECT_LE(inside, plan.frame_index(card.dioptres) + 1e-4);
        EXPECT_LT(inside, plan.frame_index(plan.scene.surface_dioptres(card.centre)) - 1.0);
    }
}

// Breathing decides which frame is most magnified: positive makes it the last of six (5), negative
// the first, and with none every frame ties and frame 0 is taken.
TEST(MakeStack, ReferenceIsTheMostMagnifiedFrameAndFramesTheTruth) {
    struct Row {
        double breathing;
        std::size_t reference;
    };
    const Row rows[] = {{0.012, 5}, {-0.012, 0}, {0.0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.breathing);
        ms::StackOptions o = small("unused");
        o.frames = 6;
        o.breathing = row.breathing;
        o.blur = 0.0;
        o.noise = 0.0;
        o.defects = 0;
        const ms::StackPlan plan = plan_of(o);
        EXPECT_EQ(plan.reference, row.reference);
        for (std::size_t f = 0; f < plan.frames.size(); ++f) {
            // Every mapping from the reference into a frame keeps or shrinks scale, which holds
            // only when the reference is the most magnified frame.
            EXPECT_LE(plan.mapping(f).scale(), 1.0);
        }
        // Without blur and noise the reference frame is the all-in-focus truth itself.
        const auto frame = ms::expose<std::uint16_t>(plan, plan.reference, ms::render_optics(plan, plan.reference));
        // Blur, noise and defects are all off, so exposing the reference's own render must equal
        // the all-in-focus image exactly.
        EXPECT_EQ(frame, ms::all_in_focus(plan));
    }
}

// A reference pixel and its image under the frame's mapping see one scene point.
TEST(MakeStack, MappingCarriesReferencePixelsToTheSameScenePoint) {
    ms::StackOptions o = small("unused");
    o.frames = 7;
    o.drift = 3.0;
    const ms::StackPlan plan = plan_of(o);
    // Normalised reference coordinates: the centre and two points near opposite corners.
    const quorel::core::Vec2 points[] = {{0.0, 0.0}, {-1.0, -0.6}, {0.9, 0.5}};
    for (std::size_t f = 0; f < plan.frames.size(); ++f) {
        for (const quorel::core::Vec2 p : points) {
            const quorel::core::Vec2 in_frame = plan.mapping(f).apply(p.x, p.y);
            // Both sides go to scene coordinates, frame f's from the mapped point and the
            // reference's from the original point; they must agree to 1e-12.
            const quorel::core::Vec2 a = plan.to_scene(f, in_frame);
            const quorel::core::Vec2 b = plan.to_scene(plan.reference, p);
            EXPECT_NEAR(a.x, b.x, 1e-12);
            EXPECT_NEAR(a.y, b.y, 1e-12);
        }
    }
}

// The featureless rectangle, taken into reference pixels, must be one flat colour two pixels in
// from its edges.
TEST(MakeStack, FeaturelessPatchHasNoDetail) {
    ms::StackOptions o = small("unused");
    o.width = 400;
    o.height = 300;
    const ms::StackPlan plan = plan_of(o);
    const auto sharp = ms::all_in_focus(plan);
    const quorel::core::ImageGeometry g = plan.geometry();
    const ms::FramePlan& ref = plan.frames[plan.reference];
    const ms::Rect& r = plan.scene.featureless;
    const auto to_px = [&](double x, double y) {
        return g.from_normalized(ref.magnification * x + ref.drift.x, ref.magnification * y + ref.drift.y);
    };
    const quorel::core::Vec2 p0 = to_px(r.x0, r.y0);
    const quorel::core::Vec2 p1 = to_px(r.x1, r.y1);
    // At least ten pixels each way, so the checked interior is not empty.
    ASSERT_GT(p1.x - p0.x, 10.0);
    ASSERT_GT(p1.y - p0.y, 10.0);
    const auto inside = sharp.pixel(static_cast<std::uint32_t>(p0.x) + 2, static_cast<std::uint32_t>(p0.y) + 2);
    for (auto y = static_cast<std::uint32_t>(p0.y) + 2; y + 2 < p1.y; ++y) {
        for (auto x = static_cast<std::uint32_t>(p0.x) + 2; x + 2 < p1.x; ++x) {
            ASSERT_EQ(sharp.pixel(x, y), inside);
        }
    }
    // Around it the surface is textured.
    const auto outside = sharp.pixel(static_cast<std::uint32_t>(p0.x) - 3, static_cast<std::uint32_t>(p0.y) - 3);
    EXPECT_NE(outside, inside);
}

// The blur moves light around but neither makes nor loses any, and its two
// passes per axis spread a point as far as a lens's disc of the asked radius.
TEST(MakeStack, DefocusKeepsLightAndSpreadsAPointAsTheCircleOfConfusion) {
    // One unit of light at the centre of a 121 × 121 single-channel image, blurred with the same
    // half-width at every pixel.
    constexpr std::uint32_t n = 121;
    for (const double radius : {0.0, 1.0, 4.5, 12.0}) {
        SCOPED_TRACE(radius);
        std::vector<float> samples(n * n, 0.0f);
        samples[(n / 2) * n + n / 2] = 1.0f;
        const std::vector<float> widths(n * n, ms::box_half_width(radius));
        // The results are read back from samples, so defocus writes into the image it is given.
        ms::defocus({samples, n, n, 1}, widths);
        double sum = 0.0, variance = 0.0;
        for (std::uint32_t y = 0; y < n; ++y) {
            for (std::uint32_t x = 0; x < n; ++x) {
                const double v = samples[y * n + x];
                sum += v;
                variance += v * (static_cast<double>(x) - n / 2) * (static_cast<double>(x) - n / 2);
                // The spread must be the same across and down: each value equals its mirror across
                // the diagonal.
                EXPECT_NEAR(samples[y * n + x], samples[x * n + y], 1e-6);
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // A uniform disc of radius r has variance r² / 4 along each axis, so radius 12 must give
        // 36 within 5 %, i.e. 1.8; radius 0 must leave the point alone.
        EXPECT_NEAR(variance, radius * radius / 4, 0.05 * radius * radius / 4 + 1e-6);
    }
    // A flat area stays flat whatever the radii.
    std::vector<float> flat(40 * 30 * 3, 0.25f);
    // Per-pixel half-widths from 0 up to 16 × 0.7 = 11.2, varying from pixel to pixel.
    std::vector<float> widths(40 * 30);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = static_cast<float>(i % 17) * 0.7f;
    }
    ms::defocus({flat, 40, 30, 3}, widths);
    for (const float v : flat) {
        ASSERT_NEAR(v, 0.25f, 1e-6f);
    }
}

TEST(MakeStack, OptionsAndPlanRefuseWhatCannotBeMade) {
    struct Row {
        std::vector<std::string_view> args;
        std::string_view error;  // empty: parsing succeeds and the plan fails with this
        std::string_view plan_error;
    };
    // The last two rows parse but cannot be planned: 200 defects on a 16 × 16 sensor, and 400
    // frames between 1 and 1.001.
    const Row rows[] = {
        {{"--size", "6000x4000"}, "--out is required", ""},
        {{"--out", "x", "--size", "10x40"}, "at least 16 pixels", ""},
        {{"--out", "x", "--size", "40by40"}, "is not WIDTHxHEIGHT", ""},
        {{"--out", "x", "--frames", "1"}, "at least two frames", ""},
        {{"--out", "x", "--bits", "12"}, "--bits", ""},
        {{"--out", "x", "--compression", "zip"}, "none, lzw or deflate", ""},
        {{"--out", "x", "--metadata", "gps"}, "xmp, exif or none", ""},
        {{"--out", "x", "--near", "2", "--far", "1"}, "0 < near < far", ""},
        {{"--out", "x", "--seed"}, "--seed needs a value", ""},
        {{"--out", "x", "--frames", "two"}, "not a number", ""},
        {{"--out", "x", "--colour", "red"}, "unknown option --colour", ""},
        {{"--out", "x", "--size", "16x16", "--defects", "200"}, "", "do not fit"},
        {{"--out", "x", "--frames", "400", "--near", "1", "--far", "1.001"}, "", "too close"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.error << row.plan_error);
        const auto options = ms::parse_options(row.args);
        if (!row.error.empty()) {
            ASSERT_FALSE(options.has_value());
            EXPECT_NE(options.error().find(row.error), std::string::npos) << options.error();
            continue;
        }
        ASSERT_TRUE(options.has_value()) << options.error();
        const auto plan = ms::plan_stack(*options);
        ASSERT_FALSE(plan.has_value());
        EXPECT_NE(plan.error().find(row.plan_error), std::string::npos) << plan.error();
    }
    // Every option at once; the size is written with a multiplication sign, which is accepted as
    // well as x.
    const std::vector<std::string_view> all{"--out", "o", "--size", "640×480", "--frames", "9", "--bits", "8",
                                            "--compression", "lzw", "--metadata", "exif", "--order", "far-first",
                                            "--seed", "42", "--defects", "3"};
    const auto parsed = ms::parse_options(all);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->width, 640u);
    EXPECT_EQ(parsed->height, 480u);
    EXPECT_EQ(parsed->frames, 9u);
    EXPECT_EQ(parsed->bits, 8);
    EXPECT_EQ(parsed->compression, ms::Compression::Lzw);
    EXPECT_EQ(parsed->distances, ms::DistanceTag::Exif);
    EXPECT_EQ(parsed->order, ms::FocusOrder::FarFirst);
    EXPECT_EQ(parsed->seed, 42u);
    EXPECT_EQ(parsed->defects, 3u);
    EXPECT_EQ(parsed->output, fs::path("o"));
}
