/*
 * Tests for write_rgb16 and rows_per_strip. Each test writes into a ScratchDir, then checks the
 * result one of four ways: read_rgb16 for the pixels, read_header for the tags, the raw file bytes
 * for the layout, or libtiff for a silent decode. The checks cover strip sizing and alignment,
 * which source tags are copied or replaced, resolution defaults, replacement of an existing
 * target, and failures that leave the target and folder as they were. The helpers numbers,
 * tags_of, strip_samples and libtiff_messages turn a written file back into values the tests
 * compare.
 */
#include "io/write.hpp"

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include <sys/mount.h>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <tiffio.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "write_support.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::io {
namespace {

using testing::names_in;
using testing::noise;
using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Yields an empty vector both when the tag is absent and when as_u32_vec has no value, so callers
// that need the tag assert on the size or use at().
std::vector<std::uint32_t> numbers(const Directory& d, std::uint16_t tag) {
    const Entry* e = d.find(tag);
    return e != nullptr ? e->as_u32_vec().value_or(std::vector<std::uint32_t>{})
                        : std::vector<std::uint32_t>{};
}

// Keeps the directory's stored order, so comparing against a sorted list also checks that the
// writer emits tags in ascending order.
std::vector<std::uint16_t> tags_of(const Directory& d) {
    std::vector<std::uint16_t> out;
    for (const Entry& e : d.entries) {
        out.push_back(e.tag);
    }
    return out;
}

TEST(WriteRgb16, RowsPerStripHoldAtMostOneMebibyteOfRawRows) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t rows;
    };
    // A raw row is width × 6 bytes. 6000 wide gives 36000 bytes, and 1048576 / 36000 rounds down
    // to 29. 174762 × 6 = 1048572 fits once. 174763 already exceeds a mebibyte, yet still gets one
    // row, so the floor is one row. {100,10} is capped by the height. The last case's row size
    // overflows 32 bits.
    const Case cases[] = {
        {6000, 4000, 29}, {1, 1, 1},       {174762, 3, 1}, {174763, 3, 1},
        {100, 10, 10},    {1, 1000000, 174762}, {4294967295u, 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows_per_strip(c.width, c.height), c.rows) << c.width << "x" << c.height;
    }
}


// Two writers racing to one target: each has its own partial file, so both
// succeed and the target is one of the two images whole.
TEST(WriteRgb16, ConcurrentWritersToOneTargetEachSucceedWithAWholeImage) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    const core::RgbImage16 images[] = {noise(600, 400, 1), noise(600, 400, 2)};
    for (int round = 0; round < 8; ++round) {
        // The latch releases both threads only when both have arrived, so their writes overlap.
        std::latch start(2);
        std::expected<void, IoError> results[2];
        {
            // jthreads join when this block ends, so both results are set before the checks below
            // read them.
            std::jthread writers[2];
            for (int k = 0; k < 2; ++k) {
                // k is captured by value so each thread fills its own result slot.
                writers[k] = std::jthread([&, k] {
                    start.arrive_and_wait();
                    results[k] = write_rgb16(path, images[k], std::nullopt, WriteOptions::defaults());
                });
            }
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(results[k].has_value()) << "round " << round << ", writer " << k << ": "
                                                << results[k].error().message();
        }
        const auto written = read_rgb16(path);
        ASSERT_TRUE(written.has_value()) << "round " << round << ": " << written.error().message();
        EXPECT_TRUE(*written == images[0] || *written == images[1]) << "round " << round;
        // Neither writer's partial file may remain, whichever one lost the race.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"}) << "round " << round;
    }
}

// The partial file's name fits wherever the target's does, up to the longest
// name a folder takes (255 bytes).
TEST(WriteRgb16, TargetsWithNamesUpToTheLongestAFolderTakesAreWritten) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{239}, std::size_t{240}, std::size_t{255}}) {
        ScratchDir dir;
        // Lengths under 5 get no extension. Otherwise length−4 'n's plus ".tif" keeps the total at
        // length, e.g. 239 → 235 'n's + ".tif".
        const std::string name = length < 5 ? std::string(length, 'n') : std::string(length - 4, 'n') + ".tif";
        const std::string path = dir.file(name);
        const core::RgbImage16 image = noise(3, 2);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << length << " bytes: " << result.error().message();
        EXPECT_TRUE(*read_rgb16(path) == image) << length << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name}) << length << " bytes";
    }
}

// The pixels of one strip as the file stores them: inflated and, with the
// predictor, summed back along each row.
std::vector<std::uint16_t> strip_samples(const Bytes& file, std::uint32_t offset, std::uint32_t length,
                                         std::size_t raw_bytes, bool deflate, std::uint32_t width) {
    // Sized to the strip's uncompressed bytes, so a strip that inflates to any other size fails
    // the check on got.
    Bytes raw(raw_bytes);
    if (deflate) {
        // The deleter frees the decompressor on every path, including after a failed EXPECT.
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        std::size_t got = 0;
        EXPECT_EQ(libdeflate_zlib_decompress(d.get(), file.data() + offset, length, raw.data(),
                                             raw.size(), &got),
                  LIBDEFLATE_SUCCESS);
        EXPECT_EQ(got, raw_bytes);
    } else {
        // Uncompressed strips must be stored at exactly their raw size, with no trailing bytes.
        EXPECT_EQ(length, raw_bytes);
        std::copy_n(file.begin() + offset, raw_bytes, raw.begin());
    }
    std::vector<std::uint16_t> s(raw_bytes / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Samples are stored little-endian: low byte first.
        s[i] = static_cast<std::uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    }
    // Only deflated strips here carry the horizontal predictor (tag 317 = 2), so only they need
    // undoing.
    if (deflate) {
        const std::size_t row = std::size_t{width} * 3;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Skips the first pixel of each row. Every later sample adds the same channel three
            // samples back, which was already restored because i increases. Example: a row
            // [10,20,30,1,2,3] becomes [10,20,30,11,22,33].
            if (i % row >= 3) {
                s[i] = static_cast<std::uint16_t>(s[i] + s[i - 3]);
            }
        }
    }
    return s;
}

TEST(WriteRgb16, LaysOutEvenAlignedStripsThenTheDirectory) {
    for (const bool deflate : {true, false}) {
        ScratchDir dir;
        const std::string path = dir.file("out.tif");
        // 208 rows make seven strips of 29 rows plus a last strip of 5. Each row is 6000 × 3
        // samples × 2 bytes = 36000 bytes.
        const core::RgbImage16 image = noise(6000, 29 * 7 + 5);
        WriteOptions options = WriteOptions::defaults();
        options.deflate = deflate;
        ASSERT_TRUE(write_rgb16(path, image, std::nullopt, options).has_value());

        const Bytes file = testing::read_bytes(path);
        const auto header = read_header(path);
        ASSERT_TRUE(header.has_value()) << header.error().message();
        const Directory& main = header->directories.main;
        // StripOffsets (273) and StripByteCounts (279), with RowsPerStrip (278) checked next.
        const auto offsets = numbers(main, 273);
        const auto counts = numbers(main, 279);
        EXPECT_EQ(numbers(main, 278), std::vector<std::uint32_t>{29});
        ASSERT_EQ(offsets.size(), 8u);
        ASSERT_EQ(counts.size(), 8u);
        // Field type 4 is LONG, so offsets beyond 65535 are representable.
        EXPECT_EQ(main.find(273)->field_type, 4);
        EXPECT_EQ(main.find(279)->field_type, 4);
        // Compression 8 is deflate and 1 is none. The predictor tag appears only with deflate.
        EXPECT_EQ(numbers(main, 259), std::vector<std::uint32_t>{deflate ? 8u : 1u});
        EXPECT_EQ(numbers(main, 317), deflate ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});

        // The first strip starts right after the 8-byte header.
        std::uint64_t next = 8;
        bool saw_odd = false;
        for (std::size_t s = 0; s < offsets.size(); ++s) {
            EXPECT_EQ(offsets[s], next) << s;
            // An odd-length strip is followed by one zero byte, so the next offset stays even.
            if (counts[s] % 2 != 0) {
                saw_odd = true;
                EXPECT_EQ(file.at(offsets[s] + counts[s]), 0) << "padding after strip " << s;
            }
            // E.g. offset 8 with count 1001 makes the next expected offset 1010.
            next = offsets[s] + counts[s] + counts[s] % 2;
            const std::uint32_t rows = s + 1 < offsets.size() ? 29 : 5;
            if (!deflate) {
                EXPECT_EQ(counts[s], rows * 36000u) << s;
            }
            const auto samples = strip_samples(file, offsets[s], counts[s], rows * 36000u, deflate, 6000);
            // Strip s begins s × 29 rows × 18000 samples into the image data.
            const auto first = image.data().begin() + static_cast<std::ptrdiff_t>(s * 29 * 18000);
            EXPECT_TRUE(std::equal(samples.begin(), samples.end(), first)) << "strip " << s;
        }
        if (deflate) {
            EXPECT_TRUE(saw_odd) << "no odd strip length exercised the padding";
        }
        // Bytes 4–7 hold the first directory's offset, read little-endian.
        const std::uint32_t main_offset = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'I', 'I', 42, 0}));
        // The main directory sits directly after the last strip and its padding, and the file ends
        // with it.
        EXPECT_EQ(main_offset, next);
        EXPECT_EQ(file.size(), main_offset + main.encoded_size());
    }
}

TEST(WriteRgb16, OnePixelImageIsOneShortZlibStrip) {
    ScratchDir dir;
    const std::string path = dir.file("one.tif");
    const auto image = *core::RgbImage16::from_samples(1, 1, {1, 2, 65535});
    ASSERT_TRUE(write_rgb16(path, image, std::nullopt, WriteOptions::defaults()).has_value());
    const auto header = read_header(path);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(numbers(header->directories.main, 278), std::vector<std::uint32_t>{1});
    const auto offsets = numbers(header->directories.main, 273);
    const auto counts = numbers(header->directories.main, 279);
    // A single strip placed directly after the header.
    ASSERT_EQ(offsets, std::vector<std::uint32_t>{8});
    const Bytes file = testing::read_bytes(path);
    EXPECT_EQ(file.at(8), 0x78) << "zlib header";
    EXPECT_EQ(strip_samples(file, 8, counts.at(0), 6, true, 1), (std::vector<std::uint16_t>{1, 2, 65535}));
}

TEST(WriteRgb16, WritesItsOwnTagsAndCopiesTheSourcesDescriptiveOnes) {
    TiffDirectories source;
    Directory& m = source.main;
    // ImageWidth 9999 and compression 5 must be replaced by the writer's own values, 13 and 8.
    m.set(Entry::long_value(256, 9999));
    m.set(Entry::short_value(259, 5));
    m.set(Entry::ascii(270, "description"));
    // push_back bypasses set to make a duplicate tag. The output keeps only the later "second
    // make".
    m.entries.push_back(Entry::ascii(271, "first make"));
    m.entries.push_back(Entry::ascii(271, "second make"));
    m.set(Entry::ascii(272, "model"));
    m.set(Entry::short_value(274, 6));
    m.set(Entry::rational(282, 240, 1));
    m.set(Entry::rational(283, 240, 1));
    m.set(Entry::short_value(296, 3));
    // Software is overwritten with the writer's own name.
    m.set(Entry::ascii(305, "Camera firmware"));
    m.set(Entry::ascii(306, "2024:05:01 10:00:00"));
    m.set(Entry::ascii(315, "artist"));
    m.set(Entry{{'<', 'x', '/', '>'}, 4, 700, 1});
    m.set(Entry::ascii(33432, "rights"));
    m.set(Entry{{1, 2, 3, 4, 5}, 5, 33723, 7});
    m.set(Entry{{6, 7, 8}, 3, 34377, 1});
    m.set(Entry{Bytes(129, 0x11), 129, 34675, 7});
    // A private tag that the expected tag list below leaves out, so it must not be copied.
    m.set(Entry::ascii(50000, "private"));
    source.exif = Directory{};
    source.exif->set(Entry::ascii(36867, "2024:05:01 10:00:00"));
    // Exif's width and height entries are rewritten from the written image as LONGs. 40965 is
    // dropped.
    source.exif->set(Entry::short_value(40962, 6000));
    source.exif->set(Entry::long_value(40965, 1234));
    source.exif->set(Entry::long_value(40965, 5678));
    source.gps = Directory{};
    // The GPS directory must be copied unchanged.
    source.gps->set(Entry::short_value(1, 78));

    ScratchDir dir;
    const std::string path = dir.file("copy.tif");
    const core::RgbImage16 image = noise(13, 7);
    ASSERT_TRUE(write_rgb16(path, image, source, WriteOptions::defaults()).has_value());
    const auto header = read_header(path);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    const Directory& out = header->directories.main;
    // Ascending order, with the writer's own strip, SampleFormat (339) and sub-directory pointer
    // tags (34665, 34853) merged among the copied ones.
    EXPECT_EQ(tags_of(out), (std::vector<std::uint16_t>{254, 256, 257, 258, 259, 262, 270, 271, 272,
                                                        273, 274, 277, 278, 279, 282, 283, 284, 296,
                                                        305, 306, 315, 317, 339, 700, 33432, 33723,
                                                        34377, 34665, 34675, 34853}));
    struct Row {
        std::uint16_t tag;
        Entry expected;
    };
    // Looked up by tag, so this list's order does not matter.
    const Row rows[] = {
        {254, Entry::long_value(254, 0)},
        {256, Entry::long_value(256, 13)},
        {257, Entry::long_value(257, 7)},
        {258, testing::shorts(258, {16, 16, 16})},
        {259, Entry::short_value(259, 8)},
        {262, Entry::short_value(262, 2)},
        {271, Entry::ascii(271, "second make")},
        {274, Entry::short_value(274, 6)},
        {277, Entry::short_value(277, 3)},
        {278, Entry::long_value(278, 7)},
        {282, Entry::rational(282, 240, 1)},
        {296, Entry::short_value(296, 3)},
        {284, Entry::short_value(284, 1)},
        {305, Entry::ascii(305, "Quorel 1.0.0")},
        {317, Entry::short_value(317, 2)},
        {339, testing::shorts(339, {1, 1, 1})},
        {33723, Entry{{1, 2, 3, 4, 5}, 5, 33723, 7}},
        {34377, Entry{{6, 7, 8}, 3, 34377, 1}},
        {34675, Entry{Bytes(129, 0x11), 129, 34675, 7}},
    };
    for (const Row& r : rows) {
        ASSERT_NE(out.find(r.tag), nullptr) << r.tag;
        EXPECT_EQ(*out.find(r.tag), r.expected) << r.tag;
    }
    EXPECT_TRUE(header->metadata.is_quorel_result());

    ASSERT_TRUE(header->directories.exif.has_value());
    const Directory& exif = *header->directories.exif;
    EXPECT_EQ(tags_of(exif), (std::vector<std::uint16_t>{36867, 40962, 40963}));
    EXPECT_EQ(*exif.find(40962), Entry::long_value(40962, 13));
    EXPECT_EQ(*exif.find(40963), Entry::long_value(40963, 7));
    ASSERT_TRUE(header->directories.gps.has_value());
    EXPECT_EQ(*header->directories.gps, *source.gps);

    // The sub-directories follow the main one directly.
    const Bytes file = testing::read_bytes(path);
    // Each sub-directory starts where the previous directory ends, and the GPS one ends the file.
    const std::uint32_t main_offset = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
    const std::uint32_t exif_offset = numbers(out, 34665).at(0);
    const std::uint32_t gps_offset = numbers(out, 34853).at(0);
    EXPECT_EQ(exif_offset, main_offset + out.encoded_size());
    EXPECT_EQ(gps_offset, exif_offset + exif.encoded_size());
    EXPECT_EQ(file.size(), gps_offset + source.gps->encoded_size());
}

TEST(WriteRgb16, ResolutionDefaultsApplyOnlyWithoutXResolution) {
    struct Case {
        const char* name;
        std::vector<Entry> source;
        std::vector<Entry> expected;  // 282, 283 and 296 of the output, as present
    };
    // Output gets 300/300 per inch (unit 2) only when the source lacks XResolution. A YResolution
    // and unit without it are discarded, and present source tags are copied as they stand, with no
    // missing ones added.
    const Case cases[] = {
        {"no source resolution", {},
         {Entry::rational(282, 300, 1), Entry::rational(283, 300, 1), Entry::short_value(296, 2)}},
        {"YResolution alone", {Entry::rational(283, 72, 1), Entry::short_value(296, 3)},
         {Entry::rational(282, 300, 1), Entry::rational(283, 300, 1), Entry::short_value(296, 2)}},
        {"XResolution and unit", {Entry::rational(282, 240, 1), Entry::short_value(296, 2)},
         {Entry::rational(282, 240, 1), Entry::short_value(296, 2)}},
        {"XResolution alone", {Entry::rational(282, 240, 1)}, {Entry::rational(282, 240, 1)}},
    };
    for (const Case& c : cases) {
        TiffDirectories source;
        for (const Entry& e : c.source) {
            source.main.set(e);
        }
        ScratchDir dir;
        const std::string path = dir.file("res.tif");
        ASSERT_TRUE(write_rgb16(path, noise(3, 2), source, WriteOptions::defaults()).has_value());
        const auto header = read_header(path);
        ASSERT_TRUE(header.has_value());
        std::vector<Entry> got;
        for (const Entry& e : header->directories.main.entries) {
            if (e.tag == 282 || e.tag == 283 || e.tag == 296) {
                got.push_back(e);
            }
        }
        EXPECT_EQ(got, c.expected) << c.name;
        // None of these sources has Exif or GPS, so the output must not invent them.
        EXPECT_FALSE(header->directories.exif.has_value());
        EXPECT_FALSE(header->directories.gps.has_value());
    }
}

// Counts each error or warning in the int passed as user data.
int count_message(TIFF*, void* user, const char*, const char*, va_list) {
    ++*static_cast<int*>(user);
    return 1;
}

// Messages libtiff emits while opening the file and decoding every strip.
int libtiff_messages(const std::string& path) {
    int messages = 0;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // Handlers are registered before the open, so messages raised while opening are counted too.
    TIFFOpenOptionsSetErrorHandlerExtR(options, count_message, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, count_message, &messages);
    TIFF* t = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (t == nullptr) {
        // A failed open counts at least once, so the caller's zero check fails even if libtiff
        // stayed silent.
        return messages + 1;
    }
    // One buffer of the full strip size is reused for every strip.
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFStripSize(t)));
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        // -1 reads the whole strip. A failed read counts even if it produced no message.
        if (TIFFReadEncodedStrip(t, s, strip.data(), -1) < 0) {
            ++messages;
        }
    }
    TIFFClose(t);
    return messages;
}

TEST(WriteRgb16, RoundTripsBitExactlyAndLibtiffReadsItSilently) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool deflate;
    };
    // Covers a single pixel, an odd width, several strips (61 = 29+29+3 rows), and 175000 wide,
    // whose 1050000-byte row exceeds a mebibyte and so gets a strip per row.
    const Case cases[] = {{1, 1, true}, {37, 5, true}, {37, 5, false}, {6000, 61, true}, {175000, 2, true}, {175000, 2, false}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("rt.tif");
        const core::RgbImage16 image = noise(c.width, c.height, c.width);
        WriteOptions options;
        options.deflate = c.deflate;
        TiffDirectories source;
        source.exif = Directory{};
        // A lone Exif entry makes the writer emit an Exif sub-directory in every case.
        source.exif->set(Entry::rational(33434, 1, 125));
        ASSERT_TRUE(write_rgb16(path, image, source, options).has_value()) << c.width;
        const auto back = read_rgb16(path);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_TRUE(*back == image) << c.width << "x" << c.height;
        EXPECT_EQ(libtiff_messages(path), 0) << c.width << "x" << c.height;
    }
}

TEST(WriteRgb16, CopiesABigEndianSourceAsLittleEndianKeepingOpaqueBlocks) {
    ScratchDir dir;
    const std::string src = dir.file("src.tif");
    fixture::Options o;
    o.big_endian = true;
    o.make = "Nikon";
    o.orientation = 3;
    o.resolution = 240.0f;
    o.icc = Bytes{0, 0, 2, 0x30, 'a', 'c', 's', 'p', 1, 2};
    o.xmp = fixture::xmp_focus_distance(3, 1);
    o.exif = {fixture::Field::rational(fixture::kSubjectDistance, 3, 1),
              fixture::Field::shorts(fixture::kPixelXDimension, {4}),
              fixture::Field::longs(40965, {8}),
              fixture::Field::undefined(37500, {9, 8, 7, 6, 5})};
    o.gps = {fixture::Field::rational(2, 51, 1)};
    // A 4×2 image needs 24 samples: 4 × 2 × 3.
    ASSERT_TRUE(fixture::write(src, {4, 2, 3, std::vector<std::uint16_t>(24, 5)}, o).has_value());
    const auto source = read_header(src);
    ASSERT_TRUE(source.has_value()) << source.error().message();

    const std::string path = dir.file("out.tif");
    ASSERT_TRUE(write_rgb16(path, noise(4, 2), source->directories, WriteOptions::defaults()).has_value());
    const auto out = read_header(path);
    ASSERT_TRUE(out.has_value());
    // Entries are compared as decoded values, so the big-endian source's bytes must be re-encoded
    // as little-endian.
    for (const std::uint16_t tag : {271, 274, 282, 283, 296, 700, 34675}) {
        ASSERT_NE(out->directories.main.find(tag), nullptr) << tag;
        EXPECT_EQ(*out->directories.main.find(tag), *source->directories.main.find(tag)) << tag;
    }
    EXPECT_EQ(*out->directories.main.find(274), Entry::short_value(274, 3));
    EXPECT_EQ(SourceMetadata(out->directories.main).icc_profile()->size(), 10u);
    // The ICC hash and the focus distance from XMP survive the copy.
    EXPECT_EQ(out->metadata.icc_hash, source->metadata.icc_hash);
    EXPECT_EQ(out->metadata.focus_distance, 3.0);
    const Directory& exif = *out->directories.exif;
    EXPECT_EQ(*exif.find(37382), Entry::rational(37382, 3, 1));
    EXPECT_EQ(*exif.find(37500), (Entry{{9, 8, 7, 6, 5}, 5, 37500, 7}));
    // A SHORT width becomes a LONG holding the written image's width. 40965 is dropped as in the
    // little-endian case.
    EXPECT_EQ(*exif.find(40962), Entry::long_value(40962, 4));
    EXPECT_EQ(exif.find(40965), nullptr);
    EXPECT_EQ(*out->directories.gps, *source->directories.gps);
}

TEST(WriteRgb16, EmptyImageIsRefusedWithoutTouchingTheTarget) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    testing::write_bytes(path, {'o', 'l', 'd'});
    // Each shape has zero pixels, because one dimension is zero.
    for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
        const auto image = *core::RgbImage16::from_samples(w, h, {});
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "not a valid TIFF file: cannot write an empty image");
    }
    // The old bytes stay and no partial file is left, since the check fails before anything is
    // written.
    EXPECT_EQ(testing::read_bytes(path), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"});
}

TEST(WriteRgb16, ReplacesAnExistingTargetAndLeavesNoPartialFile) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    testing::write_bytes(path, {'o', 'l', 'd'});
    const core::RgbImage16 image = noise(9, 9);
    ASSERT_TRUE(write_rgb16(path, image, std::nullopt, WriteOptions::defaults()).has_value());
    EXPECT_TRUE(*read_rgb16(path) == image);
    // Only the target remains, so the partial file was renamed over it rather than left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteRgb16, UnwritableFolderFailsWithAnIoErrorAndLeavesNothing) {
    ScratchDir dir;
    const std::string file = dir.file("a-file");
    testing::write_bytes(file, {'f'});
    // The messages are the system's text for ENOTDIR and ENOENT.
    const std::pair<std::string, std::string> cases[] = {
        {file + "/out.tif", "Not a directory"},
        {dir.file("missing/out.tif"), "No such file or directory"},
    };
    for (const auto& [target, message] : cases) {
        const auto result = write_rgb16(target, noise(4, 4), std::nullopt, WriteOptions::defaults());
        ASSERT_FALSE(result.has_value()) << target;
        EXPECT_EQ(result.error().kind(), IoErrorKind::Io) << target;
        EXPECT_EQ(result.error().message(), message) << target;
    }
    // The file that blocks the first path is left as it was.
    EXPECT_EQ(testing::read_bytes(file), Bytes{'f'});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteRgb16, FullFileSystemLeavesTheTargetAndNoPartialFile) {
    ScratchDir dir;
    const std::filesystem::path mount_point = dir.path() / "small";
    std::filesystem::create_directory(mount_point);
    // Mounting needs privileges, so the test skips where it cannot get a 64 KiB file system.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    const std::string path = (mount_point / "target.tif").string();
    testing::write_bytes(path, {'o', 'l', 'd'});
    WriteOptions raw;
    // Uncompressed, 200 × 200 × 6 = 240000 bytes, which cannot fit in 64 KiB.
    raw.deflate = false;
    const auto result = write_rgb16(path, noise(200, 200), std::nullopt, raw);
    // The target and folder are read before the detach, after which their contents are no longer
    // visible here.
    const Bytes target = testing::read_bytes(path);
    const std::set<std::string> left = names_in(mount_point);
    ::umount2(mount_point.c_str(), MNT_DETACH);
    // Assertions come after the unmount, so a failing ASSERT does not leave the mount behind.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "No space left on device");
    EXPECT_EQ(target, (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(left, std::set<std::string>{"target.tif"});
}

}  // namespace
}  // namespace quorel::io
