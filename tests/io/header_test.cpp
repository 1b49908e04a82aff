/*
 * Tests read_header, which opens a TIFF file, runs its checks in a fixed order and returns either
 * a header (width, height, bits per sample, parsed directories, metadata) or an IoError with a
 * kind and a message. It also tests FrameMetadata::from_directories, which derives focus distance,
 * texts, a capture key and an ICC hash from the main, Exif and GPS directories. Files come either
 * from raw bytes via write_bytes and tiff_with or from the fixture writer, and each case gets its
 * own ScratchDir. Error cases compare the full message text, so the order of the checks inside
 * read_header is part of what is tested.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "io/metadata.hpp"
#include "io/read.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::io {
namespace {

using testing::longs;
using testing::rgb_directory;
using testing::ScratchDir;
using testing::shorts;
using testing::tiff_with;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// Expected distance when a rational's numerator is 4294967295 over 1, or when the text is "INF/1":
// those cases map to infinity rather than being refused.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a copy of d with every entry of the tag removed, duplicates included, because
// std::erase_if drops all matches.
Directory without(Directory d, std::uint16_t tag) {
    std::erase_if(d.entries, [&](const Entry& e) { return e.tag == tag; });
    return d;
}

// Returns a copy with e applied through Directory::set, which replaces the last entry of that tag
// or inserts in tag order. Chained calls build directories with several edits.
Directory with(Directory d, Entry e) {
    d.set(std::move(e));
    return d;
}

// Each case breaks one check. The expected messages fix the order: length, byte-order mark,
// version (43 is Unsupported BigTIFF, any other non-42 is a bad magic Format error), directory
// offset, image size, colour, depth, sample format, planar.
TEST(ReadHeader, ReportsTheFirstFailingCheck) {
    const Directory rgb = rgb_directory(4, 3);
    // A little-endian header with version 43 is reported as Unsupported, not Format, before any
    // directory is looked at.
    Bytes big_tiff = {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // "MM" selects big-endian, so the version bytes 0, 41 read as 41 and fail the magic check.
    Bytes bad_magic = {'M', 'M', 0, 41, 0, 0, 0, 8};
    // The first-directory offset is 0xFF = 255, beyond this 8-byte file, so the message names
    // offset 255.
    Bytes directory_outside = {'I', 'I', 42, 0, 0xFF, 0, 0, 0};
    // Grey and with the wrong depth: the colour check comes first.
    const Directory grey32 = with(with(with(rgb, shorts(277, {1})), shorts(262, {1})), shorts(258, {32}));
    // One row per broken file: its raw bytes, the expected error kind and the full expected
    // message.
    struct Case {
        const char* name;
        Bytes bytes;
        IoErrorKind kind;
        std::string message;
    };
    // The rows show how absent values are read. A width typed ASCII counts as a missing size. No
    // samples-per-pixel entry fails the colour check. No bits-per-sample entry is read as a single
    // 1 bit, and an empty list prints as []. Grey with 32 bits, and signed with planar, show that
    // the earlier check wins.
    const Case cases[] = {
        {"7 bytes", {'I', 'I', 42, 0, 8, 0, 0}, IoErrorKind::Format,
         "not a valid TIFF file: file is too short"},
        {"mixed byte order", {'I', 'M', 42, 0, 8, 0, 0, 0}, IoErrorKind::Format,
         "not a valid TIFF file: missing TIFF byte-order mark"},
        {"BigTIFF", big_tiff, IoErrorKind::Unsupported,
         "unsupported TIFF: BigTIFF files are not supported yet"},
        {"magic 41", bad_magic, IoErrorKind::Format, "not a valid TIFF file: bad TIFF magic number"},
        {"directory outside", directory_outside, IoErrorKind::Format,
         "not a valid TIFF file: directory past the end of the file at offset 255"},
        {"no height", tiff_with(without(rgb, 257)), IoErrorKind::Format,
         "not a valid TIFF file: image size is missing"},
        {"width typed ASCII", tiff_with(with(rgb, Entry::ascii(256, "4"))), IoErrorKind::Format,
         "not a valid TIFF file: image size is missing"},
        {"no samples per pixel", tiff_with(without(rgb, 277)), IoErrorKind::Unsupported,
         "unsupported TIFF: only RGB images are supported"},
        {"grey", tiff_with(with(with(rgb, shorts(277, {1})), shorts(262, {1}))),
         IoErrorKind::Unsupported, "unsupported TIFF: only RGB images are supported"},
        {"YCbCr", tiff_with(with(rgb, shorts(262, {6}))), IoErrorKind::Unsupported,
         "unsupported TIFF: only RGB images are supported"},
        {"grey and 32 bits", tiff_with(grey32), IoErrorKind::Unsupported,
         "unsupported TIFF: only RGB images are supported"},
        {"no bits per sample", tiff_with(without(rgb, 258)), IoErrorKind::Unsupported,
         "unsupported TIFF: only 8- and 16-bit images are supported, found [1] bits"},
        {"no bit values", tiff_with(with(rgb, shorts(258, {}))), IoErrorKind::Unsupported,
         "unsupported TIFF: only 8- and 16-bit images are supported, found [] bits"},
        {"mixed depths", tiff_with(with(rgb, shorts(258, {8, 16, 8}))), IoErrorKind::Unsupported,
         "unsupported TIFF: only 8- and 16-bit images are supported, found [8, 16, 8] bits"},
        {"32 bits", tiff_with(with(rgb, shorts(258, {32, 32, 32}))), IoErrorKind::Unsupported,
         "unsupported TIFF: only 8- and 16-bit images are supported, found [32, 32, 32] bits"},
        {"floating point", tiff_with(with(rgb, shorts(339, {3, 3, 3}))), IoErrorKind::Unsupported,
         "unsupported TIFF: only unsigned integer samples are supported"},
        {"planar", tiff_with(with(rgb, shorts(284, {2}))), IoErrorKind::Unsupported,
         "unsupported TIFF: planar (separated channel) images are not supported yet"},
        {"signed and planar", tiff_with(with(with(rgb, shorts(284, {2})), shorts(339, {2}))),
         IoErrorKind::Unsupported, "unsupported TIFF: only unsigned integer samples are supported"},
    };
    // A fresh ScratchDir per case keeps files from earlier cases out of later reads. Streaming the
    // name into every assertion makes a failure name its case.
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("h.tif");
        write_bytes(path, c.bytes);
        const auto header = read_header(path);
        ASSERT_FALSE(header.has_value()) << c.name;
        EXPECT_EQ(header.error().kind(), c.kind) << c.name;
        EXPECT_EQ(header.error().message(), c.message) << c.name;
    }
}

// Uses files written by fixture::write rather than hand-built bytes. The fixture's float output is
// refused by the depth check (32 bits) before the sample-format check is reached, while signed
// 16-bit samples reach the sample-format check.
TEST(ReadHeader, RefusesFilesOfEveryRefusedKindTheFixtureWrites) {
    using fixture::Colour;
    using fixture::SampleFormat;
    // Starts from 8-bit defaults and applies the row's edit, so each row states only what differs.
    auto opts = [](auto edit) {
        fixture::Options o;
        o.bits = 8;
        edit(o);
        return o;
    };
    struct Case {
        const char* name;
        // Samples per pixel in the pixel buffer: 1 for grey and palette, 3 for the others,
        // matching what the layout needs.
        std::uint16_t channels;
        fixture::Options options;
        std::string message;
    };
    const Case cases[] = {
        {"grey", 1, opts([](auto& o) { o.colour = Colour::Grey; }),
         "unsupported TIFF: only RGB images are supported"},
        {"palette", 1, opts([](auto& o) { o.colour = Colour::Palette; }),
         "unsupported TIFF: only RGB images are supported"},
        {"planar", 3, opts([](auto& o) { o.planar = true; }),
         "unsupported TIFF: planar (separated channel) images are not supported yet"},
        {"float", 3, opts([](auto& o) { o.bits = 32; o.format = SampleFormat::Float; }),
         "unsupported TIFF: only 8- and 16-bit images are supported, found [32, 32, 32] bits"},
        {"signed", 3, opts([](auto& o) { o.bits = 16; o.format = SampleFormat::Signed; }),
         "unsupported TIFF: only unsigned integer samples are supported"},
        {"32-bit", 3, opts([](auto& o) { o.bits = 32; }),
         "unsupported TIFF: only 8- and 16-bit images are supported, found [32, 32, 32] bits"},
        {"BigTIFF", 3, opts([](auto& o) { o.bigtiff = true; }),
         "unsupported TIFF: BigTIFF files are not supported yet"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("k.tif");
        // A 5×4 image with every sample set to 9. For the RGB rows that is 5*4*3 = 60 values.
        fixture::Pixels pixels{5, 4, c.channels, std::vector<std::uint16_t>(5 * 4 * c.channels, 9)};
        // ASSERT stops the case if the fixture could not write, so read_header is never run on a
        // file that was not written.
        ASSERT_TRUE(fixture::write(path, pixels, c.options).has_value()) << c.name;
        const auto header = read_header(path);
        ASSERT_FALSE(header.has_value()) << c.name;
        EXPECT_EQ(header.error().message(), c.message) << c.name;
    }
}

// RGB and RGBA at 8 and 16 bits in both byte orders all pass. A fourth channel is accepted by the
// colour check. The final part shows that a zero-width image is not refused.
TEST(ReadHeader, AcceptsRgbOfEitherByteOrderWithExtraSamples) {
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint16_t channels;
        bool big_endian;
    };
    const Case cases[] = {
        {"RGB 16 little-endian", 16, 3, false},
        {"RGB 8 big-endian", 8, 3, true},
        {"RGBA 8", 8, 4, false},
        {"RGBA 16 big-endian", 16, 4, true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("ok.tif");
        fixture::Options o;
        o.bits = c.bits;
        o.big_endian = c.big_endian;
        fixture::Pixels pixels{7, 5, c.channels, std::vector<std::uint16_t>(7 * 5 * c.channels, 1)};
        ASSERT_TRUE(fixture::write(path, pixels, o).has_value());
        const auto header = read_header(path);
        // The case name and the error text are printed if the read fails.
        ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().message();
        EXPECT_EQ(header->width, 7u) << c.name;
        EXPECT_EQ(header->height, 5u) << c.name;
        EXPECT_EQ(header->bits_per_sample, c.bits) << c.name;
    }

    // A directory for a 0×3 image still yields a header, so read_header sets no lower bound on the
    // image size.
    ScratchDir dir;
    const std::string path = dir.file("empty.tif");
    write_bytes(path, tiff_with(rgb_directory(0, 3)));
    const auto empty = read_header(path);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->width, 0u);
}

// A file that cannot be opened gives an Io error whose message is the system text for ENOENT.
TEST(ReadHeader, MissingFileIsAnIoError) {
    ScratchDir dir;
    const auto header = read_header(dir.file("absent.tif"));
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().kind(), IoErrorKind::Io);
    EXPECT_EQ(header.error().message(), "No such file or directory");
}

// A single big-endian, LZW-compressed file carries texts, an ICC profile, Exif fields and a GPS
// directory. The test checks that read_header follows both sub-directory pointers and that
// FrameMetadata trims the text values.
TEST(ReadHeader, ReadsMetadataFromMainExifAndGpsDirectoriesOfABigEndianFile) {
    ScratchDir dir;
    const std::string path = dir.file("meta.tif");
    fixture::Options o;
    o.big_endian = true;
    o.compression = fixture::Compression::Lzw;
    o.make = "Canon";
    // The trailing spaces are trimmed: m.model comes back as "EOS R5".
    o.model = "EOS R5  ";
    o.software = "Capture 3";
    o.icc = Bytes{0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // With no XMP in the file, the Exif subject distance 3/2 gives focus_distance 1.5. The
    // sub-second text " 12 " is trimmed to "12", and capture_key pads it to nine digits:
    // ".120000000".
    o.exif = {fixture::Field::rational(fixture::kSubjectDistance, 3, 2),
              fixture::Field::ascii(fixture::kDateTimeOriginal, "2024:05:01 10:00:00"),
              fixture::Field::ascii(fixture::kSubSecTimeOriginal, " 12 ")};
    // A SHORT of 1 in the GPS directory comes back as {1} through as_u32_vec, which shows the
    // big-endian value was decoded.
    o.gps = {fixture::Field::shorts(5, {1})};
    ASSERT_TRUE(fixture::write(path, {2, 2, 3, std::vector<std::uint16_t>(12, 0)}, o).has_value());
    const auto header = read_header(path);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    const FrameMetadata& m = header->metadata;
    EXPECT_EQ(m.focus_distance, 1.5);
    EXPECT_EQ(m.make, "Canon");
    EXPECT_EQ(m.model, "EOS R5");
    EXPECT_EQ(m.software, "Capture 3");
    EXPECT_EQ(m.date_time_original, "2024:05:01 10:00:00");
    EXPECT_EQ(m.sub_sec_time_original, "12");
    EXPECT_EQ(m.capture_key(), "2024:05:01 10:00:00.120000000");
    // icc_hash is icc_fingerprint applied to the raw profile bytes.
    EXPECT_EQ(m.icc_hash, icc_fingerprint(*o.icc));
    // The profile is an opaque block: its bytes stay as in the big-endian file.
    const auto profile = SourceMetadata(header->directories.main).icc_profile();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(Bytes(profile->begin(), profile->end()), *o.icc);
    ASSERT_TRUE(header->directories.gps.has_value());
    EXPECT_EQ(header->directories.gps->find(5)->as_u32_vec(), std::vector<std::uint32_t>{1});
}

// Builds directories with only a main directory, holding the XMP text as tag 700 with count equal
// to its length, then derives the metadata. Entry's fields run value, count, tag, type.
FrameMetadata metadata_with_xmp(const std::string& xmp) {
    TiffDirectories dirs;
    dirs.main.set(Entry{Bytes(xmp.begin(), xmp.end()), static_cast<std::uint32_t>(xmp.size()), 700, 1});
    return FrameMetadata::from_directories(dirs);
}

// The first occurrence that gives a positive number wins. Zero, negative, zero-denominator, word
// and "nan" values are skipped, and so is plain "inf", while "INF/1" gives infinity. Both
// attribute (="…") and element (>…<) forms are read. Spaces around the number and the slash are
// allowed, as are an exponent and a plus sign. A missing closing quote still reads. Two slashes
// refuse the value. A space before '=' stops that occurrence from matching, so 4 wins.
TEST(FrameMetadata, FocusDistanceFromTheFirstUsableXmpOccurrence) {
    struct Case {
        std::string xmp;
        std::optional<double> metres;
    };
    const Case cases[] = {
        {fixture::xmp_focus_distance(147, 100), 1.47},
        {fixture::xmp_focus_distance(4294967295u, 1), kInf},
        {fixture::xmp_focus_distance(0, 1), std::nullopt},
        {fixture::xmp_focus_distance(1, 0), std::nullopt},
        {"exif:ApproximateFocusDistance=\"-2\"", std::nullopt},
        {"exif:ApproximateFocusDistance=\"far\"", std::nullopt},
        {"<exif:ApproximateFocusDistance> 0.8 </exif:ApproximateFocusDistance>", 0.8},
        {"ApproximateFocusDistance=\"0/1\" ApproximateFocusDistance=\"5/2\"", 2.5},
        {"ApproximateFocusDistance =\"3\" ApproximateFocusDistance>4<", 4.0},
        {"ApproximateFocusDistance=\" 7 / 2 \"", 3.5},
        {"ApproximateFocusDistance=\"2.5e1\"", 25.0},
        {"ApproximateFocusDistance=\"+3\"", 3.0},
        {"ApproximateFocusDistance=\"inf\"", std::nullopt},
        {"ApproximateFocusDistance=\"INF/1\"", kInf},
        {"ApproximateFocusDistance=\"nan\" ApproximateFocusDistance=\"1\"", 1.0},
        {"ApproximateFocusDistance=\"6", 6.0},
        {"ApproximateFocusDistance=\"1/2/3\"", std::nullopt},
        {"no distance here", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metadata_with_xmp(c.xmp).focus_distance, c.metres) << c.xmp;
    }
}

// Without XMP, the Exif subject distance decides. A rational 3/2 gives 1.5 and 4294967295/1 gives
// infinity. A zero numerator, a zero denominator, a SHORT-typed entry and a RATIONAL-typed entry
// holding only 4 bytes all give no distance.
TEST(FrameMetadata, FocusDistanceFromExifSubjectDistanceWithoutXmp) {
    struct Case {
        Entry subject;
        std::optional<double> metres;
    };
    const Case cases[] = {
        {Entry::rational(37382, 3, 2), 1.5},
        {Entry::rational(37382, 4294967295u, 1), kInf},
        {Entry::rational(37382, 0, 1), std::nullopt},
        {Entry::rational(37382, 5, 0), std::nullopt},
        {Entry::short_value(37382, 2), std::nullopt},
        {Entry{{1, 0, 0, 0}, 1, 37382, 5}, std::nullopt},
    };
    for (const Case& c : cases) {
        TiffDirectories dirs;
        dirs.exif = Directory{};
        dirs.exif->set(c.subject);
        EXPECT_EQ(FrameMetadata::from_directories(dirs).focus_distance, c.metres);
    }
    // An accepted XMP distance wins; an unusable one leaves Exif in charge.
    TiffDirectories both;
    both.exif = Directory{};
    both.exif->set(Entry::rational(37382, 3, 2));
    const std::string xmp = fixture::xmp_focus_distance(1, 4);
    both.main.set(Entry{Bytes(xmp.begin(), xmp.end()), static_cast<std::uint32_t>(xmp.size()), 700, 1});
    EXPECT_EQ(FrameMetadata::from_directories(both).focus_distance, 0.25);
    const std::string zero = fixture::xmp_focus_distance(0, 4);
    // set replaces the tag-700 entry, so this call sees only the unusable 0/4 XMP value and falls
    // back to the Exif 1.5.
    both.main.set(Entry{Bytes(zero.begin(), zero.end()), static_cast<std::uint32_t>(zero.size()), 700, 1});
    EXPECT_EQ(FrameMetadata::from_directories(both).focus_distance, 1.5);
}

// The capture key is the date, a dot, and the trimmed sub-seconds right-padded with zeros to nine
// digits. Longer digit strings are kept whole (ten digits here). Blank or absent sub-seconds give
// nine zeros. An absent or empty date gives no key.
TEST(FrameMetadata, CaptureKeyPadsSubSecondsToNineDigits) {
    struct Case {
        std::optional<std::string> date;
        std::optional<std::string> sub;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"2024:05:01 10:00:00", " 12 ", "2024:05:01 10:00:00.120000000"},
        {"2024:05:01 10:00:00", std::nullopt, "2024:05:01 10:00:00.000000000"},
        {"2024:05:01 10:00:00", "   ", "2024:05:01 10:00:00.000000000"},
        {"2024:05:01 10:00:00", "1234567890", "2024:05:01 10:00:00.1234567890"},
        {std::nullopt, "12", std::nullopt},
        {"", "12", std::nullopt},
    };
    for (const Case& c : cases) {
        TiffDirectories dirs;
        dirs.exif = Directory{};
        if (c.date) {
            dirs.exif->set(Entry::ascii(36867, *c.date));
        }
        if (c.sub) {
            dirs.exif->set(Entry::ascii(37521, *c.sub));
        }
        EXPECT_EQ(FrameMetadata::from_directories(dirs).capture_key(), c.key);
    }
}

// Only a case-sensitive "Quorel" followed by exactly one space and a digit counts. A bare name, a
// trailing space, a letter, two spaces, lower case or no software text all give false.
TEST(FrameMetadata, RecognisesQuorelResultsBySoftwareText) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"Quorel 1.0.0", true}, {"Quorel 2", true},      {"Quorel", false},
        {"Quorel ", false},     {"Quorel x1", false},    {"quorel 1.0.0", false},
        {"Quorel  1", false},   {std::nullopt, false},
    };
    for (const auto& [software, expected] : cases) {
        FrameMetadata m;
        m.software = software;
        EXPECT_EQ(m.is_quorel_result(), expected) << software.value_or("(none)");
    }
}

// Make holding only spaces becomes absent after trimming. Model stored as SHORT is absent. With no
// Exif directory there is no date. The duplicate 305 pushed after the first shows that the first
// entry of a tag is used.
TEST(FrameMetadata, TextsAreAbsentWhenEmptyOrOfAnotherType) {
    TiffDirectories dirs;
    dirs.main.set(Entry::ascii(271, "  "));
    dirs.main.set(Entry::short_value(272, 5));
    dirs.main.set(Entry::ascii(305, "Quorel 1.0.0"));
    dirs.main.entries.push_back(Entry::ascii(305, "later duplicate"));
    const FrameMetadata m = FrameMetadata::from_directories(dirs);
    EXPECT_EQ(m.make, std::nullopt);
    EXPECT_EQ(m.model, std::nullopt);
    EXPECT_EQ(m.software, "Quorel 1.0.0");
    EXPECT_EQ(m.date_time_original, std::nullopt);
}

// Flipping one bit at byte 1000 of a 3144-byte profile changes the hash. An empty profile still
// has a hash, which differs from that of a single zero byte, so length counts. No profile entry
// gives nullopt.
TEST(FrameMetadata, IccHashIsEqualForEqualProfilesOnly) {
    auto hash_of = [](std::optional<Bytes> profile) {
        TiffDirectories dirs;
        if (profile) {
            dirs.main.set(Entry{*profile, static_cast<std::uint32_t>(profile->size()), 34675, 7});
        }
        return FrameMetadata::from_directories(dirs).icc_hash;
    };
    const Bytes a(3144, 0x41);
    Bytes b = a;
    b[1000] ^= 1;
    EXPECT_EQ(hash_of(a), hash_of(a));
    EXPECT_NE(hash_of(a), hash_of(b));
    EXPECT_NE(hash_of(Bytes{}), hash_of(Bytes{0}));
    EXPECT_TRUE(hash_of(Bytes{}).has_value());
    EXPECT_EQ(hash_of(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quorel::io
