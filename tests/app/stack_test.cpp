/*
 * Runs stack::load end to end on small stacks written into temporary folders: which files become
 * frames and in what order, the exact error text for each way a folder or frame fails, the order
 * of progress reports, and the decode-thread count taken from QUOREL_DECODE_WORKERS. Most tests
 * compare the error formatted with "{:#}" against a full string. Tests that change the thread
 * count hold a DecodeWorkers object for the scope of the loads it must affect. The last tests call
 * near_first and guide directly on hand-built values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/folder.hpp"
#include "app/stack.hpp"
#include "app/text.hpp"
#include "stack_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace quorel;
using namespace quorel::app;
using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets QUOREL_DECODE_WORKERS for one test and restores the absence after it.
class DecodeWorkers {
public:
    // The last argument 1 overwrites any value already set; the destructor unsets it, so a later
    // load in the same process uses the default count.
    explicit DecodeWorkers(const char* value) { ::setenv("QUOREL_DECODE_WORKERS", value, 1); }
    DecodeWorkers(const DecodeWorkers&) = delete;
    DecodeWorkers& operator=(const DecodeWorkers&) = delete;
    ~DecodeWorkers() { ::unsetenv("QUOREL_DECODE_WORKERS"); }
};

// Loads with a progress callback that ignores every report.
std::expected<LoadedStack, Error> load(const fs::path& folder) {
    return stack::load(folder, [](const LoadProgress&) {});
}

// Returns "loaded" on success, so a test expecting an error fails with a readable mismatch instead
// of calling error() on a value.
std::string load_error(const fs::path& folder) {
    const auto loaded = load(folder);
    if (loaded) {
        return "loaded";
    }
    return fmt::format("{:#}", loaded.error());
}

// The file names in the order the loaded stack keeps its frames, after any reordering by capture
// time.
std::vector<std::string> frame_names(const LoadedStack& s) {
    std::vector<std::string> names;
    for (const Frame& f : s.frames) {
        names.push_back(file_name(f.path));
    }
    return names;
}

// The candidates as the loader lists them, file names only.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    // Used where the expected message depends on which file tiff_files lists first, since those
    // checks run in listing order.
    const auto files = tiff_files(folder);
    for (const auto& p : *files) {
        names.push_back(file_name(p));
    }
    return names;
}

// A classic TIFF whose header passes every check but whose image is 0 × 10.
std::string empty_image_tiff() {
    // Little-endian classic TIFF magic, the offset 8 of the first directory, then its count of 5
    // entries.
    std::string b = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string("\x05\0", 2);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        // Each 12-byte entry holds the tag and type in little-endian order, a count of 1, and the
        // value in its low two bytes only, enough for the values used here.
        const unsigned char e[12] = {static_cast<unsigned char>(tag & 0xFF), static_cast<unsigned char>(tag >> 8),
                                     static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                     static_cast<unsigned char>(value & 0xFF),
                                     static_cast<unsigned char>(value >> 8), 0, 0};
        b.append(reinterpret_cast<const char*>(e), 12);
    };
    // Tags 256 and 257 are the TIFF width and height, so the image is 0 wide and 10 tall.
    entry(256, 4, 0);
    entry(257, 4, 10);
    entry(258, 3, 8);
    entry(262, 3, 2);
    entry(277, 3, 3);
    // A zero offset for the next directory ends the chain.
    b.append(4, '\0');
    return b;
}

}  // namespace

TEST(StackLoad, RefusesFoldersWithoutTwoFrames) {
    const TempDir one;
    fixtures::write_stack(one.path(), 1);
    // A single frame is refused by its count of TIFF files.
    EXPECT_EQ(load_error(one.path()),
              fmt::format("{} holds 1 TIFF file(s); a stack needs at least two.", one.path().string()));

    const TempDir exported;
    fixtures::write_stack(exported.path(), 1);
    // A file whose software field carries the program's own name is counted as a TIFF file but not
    // as a frame, so this message speaks of frames.
    fixture::Options ours;
    ours.software = "Quorel 1.0.0";
    fixtures::write_frame(exported.path() / "earlier_quorel.tif", fixtures::textured(64, 48), ours);
    EXPECT_EQ(load_error(exported.path()),
              fmt::format("{} holds fewer than two frames.", exported.path().string()));

    // With a second real frame the stack loads, and the exported file is left out of its frames.
    fixtures::write_frame(exported.path() / "frame_01.tif", fixtures::textured(64, 48, 1));
    const auto two = load(exported.path());
    ASSERT_TRUE(two.has_value()) << fmt::format("{:#}", two.error());
    EXPECT_EQ(frame_names(*two), (std::vector<std::string>{"frame_00.tif", "frame_01.tif"}));
}

TEST(StackLoad, MismatchesNameTheFrameAndTheFirstListed) {
    const TempDir sizes;
    // Capture times would put c.tif first in the stack; the check runs in listing order.
    fixtures::write_frame(sizes.path() / "a.tif", fixtures::textured(64, 48), fixtures::captured("2024:05:01 10:00:02"));
    fixtures::write_frame(sizes.path() / "b.tif", fixtures::textured(64, 48), fixtures::captured("2024:05:01 10:00:03"));
    fixtures::write_frame(sizes.path() / "c.tif", fixtures::textured(60, 48), fixtures::captured("2024:05:01 10:00:01"));
    const auto order = listing(sizes.path());
    const std::string first = order[0];
    // c.tif against the first listed; or, when c.tif is listed first, the next frame against it.
    const std::string size_error =
        first == "c.tif"
            ? fmt::format("{} is 64x48 but c.tif is 60x48; all frames must have the same size.", order[1])
            : fmt::format("c.tif is 60x48 but {} is 64x48; all frames must have the same size.", first);
    EXPECT_EQ(load_error(sizes.path()), size_error);

    const TempDir profiles;
    fixture::Options p1;
    // The two profiles differ only in their last byte, which is enough to refuse the stack.
    p1.icc = std::vector<std::uint8_t>{1, 2, 3, 4};
    fixture::Options p2;
    p2.icc = std::vector<std::uint8_t>{1, 2, 3, 5};
    fixtures::write_frame(profiles.path() / "a.tif", fixtures::textured(64, 48), p1);
    fixtures::write_frame(profiles.path() / "b.tif", fixtures::textured(64, 48), p1);
    fixtures::write_frame(profiles.path() / "d.tif", fixtures::textured(64, 48), p2);
    const auto listed = listing(profiles.path());
    const std::string lead = listed[0];
    // As with sizes, d.tif is named against the first listed, or against the next one when it is
    // listed first itself.
    const std::string profile_error =
        lead == "d.tif"
            ? fmt::format("{} and d.tif use different colour profiles; export all frames with the same one.", listed[1])
            : fmt::format("d.tif and {} use different colour profiles; export all frames with the same one.", lead);
    EXPECT_EQ(load_error(profiles.path()), profile_error);
}

TEST(StackLoad, UnreadableHeadersAndEmptyImagesNameTheFile) {
    struct Row {
        std::string bytes, expected;
    };
    // Each row adds x.tif to two good frames, so the failure comes from that file's header or size
    // check and names only the file.
    const std::vector<Row> rows{
        {"II*\0abc", "x.tif: not a valid TIFF file: file is too short"},
        {empty_image_tiff(), "x.tif: the image has no pixels (0x10)"},
    };
    for (const Row& r : rows) {
        const TempDir dir;
        fixtures::write_stack(dir.path(), 2);
        fixtures::write_bytes(dir.path() / "x.tif", r.bytes);
        EXPECT_EQ(load_error(dir.path()), r.expected);
    }
}

TEST(StackLoad, OrdersByCaptureKeyWhenEveryFrameHasOneElseByPath) {
    const TempDir keyed;
    fixtures::write_frame(keyed.path() / "IMG_3.tif", fixtures::textured(64, 48, 0), fixtures::captured("2024:05:01 10:00:00", "5"));
    fixtures::write_frame(keyed.path() / "IMG_1.tif", fixtures::textured(64, 48, 1), fixtures::captured("2024:05:01 10:00:00", "12"));
    fixtures::write_frame(keyed.path() / "IMG_2.tif", fixtures::textured(64, 48, 2), fixtures::captured("2024:05:01 10:00:00", "12"));
    const auto by_key = load(keyed.path());
    ASSERT_TRUE(by_key.has_value()) << fmt::format("{:#}", by_key.error());
    // Sub-seconds "12" and "5" become .120000000 and .500000000; equal keys go by path.
    EXPECT_EQ(frame_names(*by_key), (std::vector<std::string>{"IMG_1.tif", "IMG_2.tif", "IMG_3.tif"}));

    const TempDir mixed;
    // IMG_8.tif has no capture time, so the whole stack goes by path, compared as text: IMG_10
    // comes first because "1" sorts before "8", not because of its earlier time.
    fixtures::write_frame(mixed.path() / "IMG_9.tif", fixtures::textured(64, 48, 0), fixtures::captured("2024:05:01 10:00:00"));
    fixtures::write_frame(mixed.path() / "IMG_10.tif", fixtures::textured(64, 48, 1), fixtures::captured("2024:05:01 09:00:00"));
    fixtures::write_frame(mixed.path() / "IMG_8.tif", fixtures::textured(64, 48, 2));
    const auto by_path = load(mixed.path());
    ASSERT_TRUE(by_path.has_value()) << fmt::format("{:#}", by_path.error());
    EXPECT_EQ(frame_names(*by_path), (std::vector<std::string>{"IMG_10.tif", "IMG_8.tif", "IMG_9.tif"}));
}

TEST(StackLoad, FocusTableComesFromMetadataDistances) {
    const TempDir dir;
    const std::vector<std::uint32_t> centimetres{50, 100, 200};
    for (std::size_t k = 0; k < centimetres.size(); ++k) {
        fixture::Options o;
        // Distances 50, 100 and 200 over 100 are 0.5, 1 and 2 m; the expected positions are their
        // reciprocals, 2.0, 1.0 and 0.5, in file order.
        o.xmp = fixture::xmp_focus_distance(centimetres[k], 100);
        fixtures::write_frame(dir.path() / fmt::format("f{}.tif", k), fixtures::textured(64, 48, k), o);
    }
    const auto s = load(dir.path());
    ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    EXPECT_TRUE(s->focus.from_metadata);
    EXPECT_EQ(s->focus.positions, (std::vector<double>{2.0, 1.0, 0.5}));
    EXPECT_EQ(focus_source_text(s->focus), "Focus distances from metadata: 0.50 m to 2.00 m.");
}

TEST(StackLoad, ReportsEveryFrameThenAligningThenMapping) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 5);
    // Reports also come from the decode threads, so each push is taken under the lock.
    std::mutex m;
    std::vector<LoadProgress> seen;
    const auto s = stack::load(dir.path(), [&](const LoadProgress& p) {
        std::lock_guard lock(m);
        seen.push_back(p);
    });
    ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    // Five Loading reports, one per frame, then one for aligning and one for mapping.
    ASSERT_EQ(seen.size(), 7u);
    std::vector<std::uint64_t> done;
    for (std::size_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(std::holds_alternative<Loading>(seen[k]));
        EXPECT_EQ(std::get<Loading>(seen[k]).total, 5u);
        done.push_back(std::get<Loading>(seen[k]).done);
    }
    // In order, not merely complete: the status line must never count back.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(progress_text(seen[5]), "Aligning frames\u2026");
    EXPECT_EQ(progress_text(seen[6]), "Mapping depth\u2026");
    // Only the prefix of a live report is checked; the full wording is checked below on a built
    // value.
    EXPECT_EQ(progress_text(seen[0]).substr(0, 14), "Loading frame ");
    EXPECT_EQ(progress_text(Loading{2, 5}), "Loading frame 2 of 5\u2026");

    EXPECT_EQ(s->proxies.size(), 5u);
    EXPECT_EQ(s->mappings.size(), 5u);
    EXPECT_EQ(s->energies.size(), 5u);
    EXPECT_EQ(s->defects.frames.size(), 5u);
    EXPECT_EQ(s->width, 64u);
    EXPECT_EQ(s->height, 48u);
    EXPECT_EQ(s->folder, dir.path());
    // The metadata frame is the last frame itself, compared by address.
    EXPECT_EQ(&s->metadata_frame(), &s->frames.back());
}

TEST(StackLoad, DecodeWorkerCountsAtTheirEdges) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 5);
    {
        // A count of zero leaves no thread to decode, and the load fails instead of waiting.
        const DecodeWorkers none("0");
        EXPECT_EQ(load_error(dir.path()), "decoding stopped early");
    }
    for (const char* value : {"+3", " 3", "-1", "64", ""}) {
        const DecodeWorkers workers(value);
        LoadTiming timing;
        // The third argument receives the timings, including how many decode threads ran.
        const auto s = stack::load(dir.path(), [](const LoadProgress&) {}, &timing);
        ASSERT_TRUE(s.has_value()) << value;
        // "+3" asks for 3 and "64" is capped at the 5 frames; " 3", "-1" and the empty value fall
        // back to what an unset variable gives on this machine.
        const std::uint64_t expected =
            std::string(value) == "+3" ? 3 : std::string(value) == "64" ? 5 : decode_worker_count(std::nullopt, std::thread::hardware_concurrency(), 5);
        EXPECT_EQ(timing.decode_threads, expected) << '"' << value << '"';
    }
}

// A fault that escapes the load's own steps, on a decode thread (its first
// frame's progress) or on the loader thread (the alignment's), fails the load
// with an error instead of ending the thread or the program.
TEST(StackLoad, AFaultOnAnyOfItsThreadsFailsTheLoad) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 4);
    for (const bool on_decode_thread : {true, false}) {
        // Every fault of the fixture list on each of the two threads: Loading reports come from
        // decode threads, the later reports from the loader thread.
        for (const fixtures::ThrownFault& fault : fixtures::thrown_faults) {
            const auto s = stack::load(dir.path(), [&](const LoadProgress& p) {
                if (std::holds_alternative<Loading>(p) == on_decode_thread) {
                    fault.raise();
                }
            });
            ASSERT_FALSE(s.has_value()) << on_decode_thread << " " << fault.error;
            EXPECT_EQ(fmt::format("{:#}", s.error()), fault.error) << on_decode_thread;
        }
    }
}

TEST(StackLoad, ABrokenFrameFailsTheLoadNamingItsFile) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 10);
    // Frame 4 of 10 keeps a valid header but its Deflate data is destroyed.
    fixture::Options deflate;
    deflate.compression = fixture::Compression::Deflate;
    const fs::path broken = dir.path() / "frame_03.tif";
    fixtures::write_frame(broken, fixtures::textured(64, 48, 3), deflate);
    {
        std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);
        const std::string garbage(64, '\xFF');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const DecodeWorkers three("3");
    // With three decode threads the frames finish in varying order; five loads check that
    // frame_03.tif is named each time, comparing only the prefix since the decoder's own detail
    // follows it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string e = load_error(dir.path());
        EXPECT_EQ(e.rfind("frame_03.tif: TIFF decoding failed: ", 0), 0u) << e;
    }
}

TEST(StackLoad, AFrameReplacedWhileTheStackLoadsFailsTheLoadNamingIt) {
    // With one decode thread, frame 1 is replaced after its header was read
    // and frame 0 decoded, just before frame 1 is decoded in its turn.
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> replace;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"smaller frame", [](const fs::path& p) { fixtures::write_frame(p, fixtures::textured(32, 24)); },
         "frame_01.tif: decoded as 32x24 pixels, but the stack's frames are 64x48"},
        {"named pipe",
         [](const fs::path& p) {
             // A named pipe replaces the frame at the same path; the expected message shows it is
             // refused by its type.
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "frame_01.tif: not a regular file"},
        // Refused before any range of the frame is decoded, each reason said once.
        {"BigTIFF",
         [](const fs::path& p) {
             fixture::Options big;
             big.bigtiff = true;
             fixtures::write_frame(p, fixtures::textured(64, 48), big);
         },
         "frame_01.tif: unsupported TIFF: BigTIFF files are not supported yet"},
        {"size wrapping around 64 bits",
         [](const fs::path& p) { ASSERT_TRUE(fixture::write_wrapping_size(p.string()).has_value()); },
         "frame_01.tif: TIFF decoding failed: the image needs 36893488147419103232 bytes decoded, "
         "above the limit of 268435456 bytes (256 MiB)"},
        {"tile above the buffer limit",
         [](const fs::path& p) { ASSERT_TRUE(fixture::write_declared_tiles(p.string(), 64, 48, 16384).has_value()); },
         "frame_01.tif: TIFF decoding failed: a tile of 16384x16384 pixels needs a buffer of 1610612736 "
         "bytes, above the limit of 134217728 bytes (128 MiB)"},
    };
    // One decode thread fixes the order, so the replacement after the first frame's report always
    // comes before frame_01.tif is decoded.
    const DecodeWorkers one("1");
    for (const Row& r : rows) {
        const TempDir dir;
        fixtures::write_stack(dir.path(), 3);
        const auto s = stack::load(dir.path(), [&](const LoadProgress& p) {
            // done == 1 is the report sent once the first frame is decoded.
            if (const auto* l = std::get_if<Loading>(&p); l != nullptr && l->done == 1) {
                r.replace(dir.path() / "frame_01.tif");
            }
        });
        ASSERT_FALSE(s.has_value()) << r.name;
        EXPECT_EQ(fmt::format("{:#}", s.error()), r.expected) << r.name;
    }
}

TEST(StackLoad, OnlyTheFirstAndLastFramesKeepTheirDirectories) {
    const TempDir dir;
    fixture::Options camera;
    // A 4000-byte profile, a maker and a capture time give every frame main and EXIF directories
    // to keep or drop.
    camera.icc = std::vector<std::uint8_t>(4000, 7);
    camera.make = "Maker";
    camera.exif.push_back(fixture::Field::ascii(fixture::kDateTimeOriginal, "2024:05:01 10:00:00"));
    for (std::uint32_t k = 0; k < 4; ++k) {
        fixtures::write_frame(dir.path() / fmt::format("frame_{}.tif", k), fixtures::textured(64, 48, k), camera);
    }
    const auto s = load(dir.path());
    ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    for (std::size_t k = 0; k < 4; ++k) {
        const io::TiffDirectories& d = s->frames[k].header.directories;
        const bool kept = k == 0 || k == 3;
        // Tag 271 is the TIFF Make tag: its raw entry stays only in frames 0 and 3, while the
        // parsed make stays on every frame.
        EXPECT_EQ(d.main.find(271) != nullptr, kept) << k;
        EXPECT_EQ(d.exif.has_value(), kept) << k;
        EXPECT_EQ(s->frames[k].header.metadata.make, "Maker") << k;
    }
    // The profile is still available from the stack after the middle frames dropped their
    // directories.
    EXPECT_EQ(s->icc_profile(), camera.icc);
}

TEST(StackLoad, ANonPositiveOrMissingDistanceNeverDecidesTheDirection) {
    const double nan = std::nan("");
    struct Row {
        std::vector<std::optional<double>> distances;
        bool expected;
    };
    // Zero, negative, NaN and missing distances are skipped, so the fifth row leaves 2.0 then 1.0
    // and matches the second; with fewer than two usable distances, or equal ones, the answer is
    // true.
    const std::vector<Row> rows{
        {{std::nullopt, 0.5, 0.7, std::nullopt}, true},
        {{2.0, 1.0}, false},
        {{0.5}, true},
        {{}, true},
        {{0.0, -1.0, nan, 2.0, nan, 1.0, 0.0}, false},
        {{1.0, 1.0}, true},
        {{3.0, 0.5, 4.0}, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(near_first(r.distances), r.expected) << r.distances.size() << " distances";
    }
}

TEST(StackLoad, GuideReadsTheMappedLumaPixelHeldToTheImage) {
    align::LumaImage luma;
    luma.width = 4;
    luma.height = 2;
    // Row 0 holds 0 to 300 and row 1 holds 400 to 65535, so each expected value names exactly one
    // pixel.
    luma.data = {0, 100, 200, 300, 400, 500, 600, 65535};
    const render::FrameMapping identity;
    const double nan = std::nan("");
    struct Row {
        double x, y;
        float expected;  // before dividing by 65535
    };
    // h = 2: (0, 0) lands on pixel (2, 1); −0.25 on the pixel edge x = 1.5 → 1.
    for (const Row& r : {Row{0, 0, 600}, Row{-0.25, -0.25, 100}, Row{5, 5, 65535}, Row{-5, -5, 0},
                         Row{nan, nan, 0}, Row{5, -5, 300}, Row{-1, 0.4, 400}}) {
        // Points past an edge are held to it: (5, −5) gives pixel (3, 0), 300, and (−5, −5) gives
        // (0, 0), 0; NaN also yields 0.
        EXPECT_EQ(guide(luma, identity, r.x, r.y), r.expected / 65535.0f) << r.x << ", " << r.y;
    }
    // The mapping moves the point first, then the gain scales the brightness.
    const render::FrameMapping shifted = render::FrameMapping::make({1, 0, 0.5, 0}, 2.0f);
    // The shifted point lands on pixel (3, 1), 65535, and the gain of 2 makes the result 2.0, so
    // the guide is not limited to 1.
    EXPECT_EQ(guide(luma, shifted, 0, 0), 65535.0f / 65535.0f * 2.0f);
}
