/*
 * Tests the directory layer. read_directory parses one IFD at an offset through a FileReader,
 * checking the entry count, the bounds against the file size and the value sizes. read_directories
 * follows the Exif and GPS pointers from the main directory and caps the total value size of a
 * frame. Entry decodes values as numbers or text, and Directory::set and encode build and lay out
 * an IFD that reads back equal. raw_tiff writes an 8-byte header, a hand-built directory and an
 * optional tail, so broken layouts can be made byte by byte. A last block checks IoError's
 * message, cause and debug text for each kind.
 */
#include "io/ifd.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_files.hpp"

namespace quorel::io {
namespace {

using testing::put;
using testing::raw_tiff;
using testing::RawEntry;
using testing::ScratchDir;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// The four bytes of v in the chosen byte order. Used for inline LONG values and for offsets to
// values stored outside the entry.
Bytes field32(std::uint32_t v, bool big_endian = false) {
    Bytes b;
    put(b, v, 4, big_endian);
    return b;
}

// Reads the directory at `offset` of a file holding `bytes`.
std::expected<Directory, IoError> read_at(const ScratchDir& dir, const Bytes& bytes,
                                          std::uint32_t offset, bool big_endian = false) {
    // Each call rewrites "d.tif" in dir. The real file size is passed so that read_directory can
    // check every offset against it. EXPECT is used instead of ASSERT because the function returns
    // a value.
    const std::string path = dir.file("d.tif");
    write_bytes(path, bytes);
    auto reader = FileReader::open(path);
    EXPECT_TRUE(reader.has_value());
    return read_directory(*reader, big_endian, offset, std::filesystem::file_size(path));
}

// Each row breaks one limit, and every message names the directory's offset, not the entry's. Per
// the in-file comment, shared_region is 8 + 2 + 36 + 4 = 50 bytes plus a 120-byte tail, so 300
// bytes of values exceed 170.
TEST(ReadDirectory, RefusesBrokenDirectoriesNamingTheirOffset) {
    // Three values of 100 bytes each lie inside a 170-byte file but need more
    // than the whole file together.
    const Bytes shared_region = raw_tiff(false, 3,
                                         {{270, 2, 100, field32(50)},
                                          {271, 2, 100, field32(50)},
                                          {272, 2, 100, field32(50)}},
                                         Bytes(120, 'a'));
    // Three entries are declared but only two are given. Cutting the file to 30 bytes leaves 20 of
    // the 36 bytes the entries need.
    Bytes truncated = raw_tiff(false, 3, {{256, 4, 1, field32(7)}, {257, 4, 1, field32(7)}});
    truncated.resize(8 + 2 + 20);
    // An empty directory makes a 14-byte file. A directory placed at byte 13 has no room for its
    // 2-byte count.
    const Bytes empty = raw_tiff(false, 0, {});
    // The 20-byte value starts at 26, just after the directory, but only 19 tail bytes follow, so
    // it ends at 46 in a 45-byte file.
    const Bytes past_end = raw_tiff(false, 1, {{270, 2, 20, field32(8 + 2 + 12 + 4)}}, Bytes(19, 'x'));
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t offset;
        std::string message;
    };
    // The value above 64 MiB is 16777217 LONGs of 4 bytes each, which is 4 bytes over 67108864.
    const Case cases[] = {
        {"too many entries", raw_tiff(false, 4097, {}), 8,
         "not a valid TIFF file: directory with too many entries at offset 8"},
        {"directory at the last byte", empty, static_cast<std::uint32_t>(empty.size() - 1),
         "not a valid TIFF file: directory past the end of the file at offset 13"},
        {"offset beyond the file", empty, 4000000000u,
         "not a valid TIFF file: directory past the end of the file at offset 4000000000"},
        {"entries run past the end", truncated, 8,
         "not a valid TIFF file: truncated directory at offset 8"},
        {"value above 64 MiB", raw_tiff(false, 1, {{273, 4, 16777217, field32(8)}}), 8,
         "not a valid TIFF file: tag 273 with an oversized value at offset 8"},
        {"value ending one byte past the end", past_end, 8,
         "not a valid TIFF file: tag 270 pointing past the end of the file at offset 8"},
        {"values larger than the file together", shared_region, 8,
         "not a valid TIFF file: directory values larger than the file at offset 8"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const auto result = read_at(dir, c.bytes, c.offset);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), IoErrorKind::Format) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
}

// Values that meet the limits exactly are accepted: an empty directory, a value ending on the last
// byte, and a LONG value of exactly 64 MiB.
TEST(ReadDirectory, AcceptsValuesUpToTheLimits) {
    ScratchDir dir;
    EXPECT_EQ(read_at(dir, raw_tiff(false, 0, {}), 8)->entries.size(), 0u);

    // A 20-byte value that ends exactly at the end of the file.
    const Bytes text(19, 'x');
    Bytes at_end = raw_tiff(false, 1, {{270, 2, 20, field32(8 + 2 + 12 + 4)}}, text);
    // The pushed NUL is the 20th value byte, so the value fills bytes 26 to 46 and ends at the end
    // of the file. as_ascii trims that NUL.
    at_end.push_back(0);
    const auto read = read_at(dir, at_end, 8);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->entries.at(0).as_ascii(), std::string(19, 'x'));

    // A LONG value of exactly 64 MiB inside the file.
    const std::string path = dir.file("big.tif");
    // 16777216 LONGs × 4 bytes = 67108864, placed at offset 64. resize_file grows the file to
    // exactly 64 + 64 MiB, so the value ends at its last byte.
    write_bytes(path, raw_tiff(false, 1, {{273, 4, 16777216, field32(64)}}));
    std::filesystem::resize_file(path, 64 + std::uint64_t{67108864});
    auto reader = FileReader::open(path);
    ASSERT_TRUE(reader.has_value());
    const auto big = read_directory(*reader, false, 8, std::filesystem::file_size(path));
    ASSERT_TRUE(big.has_value()) << big.error().message();
    EXPECT_EQ(big->entries.at(0).value.size(), 67108864u);
}

// Entries of types 14, 15, 0 and 19 are dropped, not refused. Even a count of 9999999 in a dropped
// type causes no size error, so the directory still reads with only tag 257.
TEST(ReadDirectory, DropsEntriesOfTypesWithoutAnElementSize) {
    ScratchDir dir;
    const auto only_unknown = read_at(
        dir, raw_tiff(false, 4, {{256, 14, 1, {}}, {257, 15, 1, {}}, {258, 0, 1, {}}, {259, 19, 1, {}}}), 8);
    ASSERT_TRUE(only_unknown.has_value());
    EXPECT_TRUE(only_unknown->entries.empty());

    const auto mixed = read_at(dir, raw_tiff(false, 2, {{256, 19, 9999999, {}}, {257, 3, 1, {7}}}), 8);
    ASSERT_TRUE(mixed.has_value());
    ASSERT_EQ(mixed->entries.size(), 1u);
    EXPECT_EQ(mixed->entries[0].tag, 257);
}

// In a big-endian file, numeric values are swapped per element into little-endian storage: 2 bytes
// for SHORT, 4 for LONG, both 4-byte halves of a rational, and 8 bytes for type 12. ASCII text and
// tags 34675, 33723, 34377, 700 and 37500 keep their file bytes whatever their type. The count is
// kept in every case.
TEST(ReadDirectory, StoresBigEndianValuesLittleEndianExceptOpaqueBlocks) {
    struct Case {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        Bytes in_file;
        Bytes stored;
    };
    const Case cases[] = {
        {274, 3, 1, {0x00, 0x10}, {0x10, 0x00}},
        {256, 4, 1, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x01, 0x00, 0x00}},
        {282, 5, 1, {0, 0, 0x01, 0x2C, 0, 0, 0, 1}, {0x2C, 0x01, 0, 0, 1, 0, 0, 0}},
        {33434, 12, 1, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0x01}, {0x01, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {271, 2, 3, {'a', 'b', 0}, {'a', 'b', 0}},
        {34675, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {33723, 4, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {34377, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {700, 3, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {37500, 3, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // 8 header + 2 count + 12 entry + 4 next-offset = 26, where raw_tiff places the tail.
        // Values over 4 bytes go there, and the entry field holds 26 in big-endian.
        const std::uint32_t tail_offset = 8 + 2 + 12 + 4;
        const bool inline_value = c.in_file.size() <= 4;
        const Bytes bytes = raw_tiff(true, 1,
                                     {{c.tag, c.type, c.count,
                                       inline_value ? c.in_file : field32(tail_offset, true)}},
                                     inline_value ? Bytes{} : c.in_file);
        const auto read = read_at(dir, bytes, 8, true);
        ASSERT_TRUE(read.has_value()) << c.tag;
        ASSERT_EQ(read->entries.size(), 1u);
        EXPECT_EQ(read->entries[0].value, c.stored) << "tag " << c.tag;
        EXPECT_EQ(read->entries[0].count, c.count);
    }
    ScratchDir dir;
    // The big-endian SHORT 0x0010 reads as 16, which shows that as_u32_vec decodes the swapped
    // little-endian storage.
    const auto shorts = read_at(dir, raw_tiff(true, 1, {{274, 3, 1, {0x00, 0x10}}}), 8, true);
    EXPECT_EQ(shorts->entries.at(0).as_u32_vec(), std::vector<std::uint32_t>{16});
}

// Entries are sorted by tag while duplicates keep their file order, and find returns the first.
// set on a duplicated tag replaces the last one, so "b" becomes "c" and "a" stays.
TEST(ReadDirectory, KeepsDuplicateTagsInFileOrderAndSortsByTag) {
    ScratchDir dir;
    const auto read = read_at(dir,
                              raw_tiff(false, 3,
                                       {{272, 2, 2, {'z', 0}},
                                        {271, 2, 2, {'a', 0}},
                                        {271, 2, 2, {'b', 0}}}),
                              8);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->entries.size(), 3u);
    EXPECT_EQ(read->entries[0].as_ascii(), "a");
    EXPECT_EQ(read->entries[1].as_ascii(), "b");
    EXPECT_EQ(read->entries[2].as_ascii(), "z");
    EXPECT_EQ(read->find(271)->as_ascii(), "a");

    Directory edited = *read;
    edited.set(Entry::ascii(271, "c"));
    ASSERT_EQ(edited.entries.size(), 3u);
    EXPECT_EQ(edited.entries[0].as_ascii(), "a");
    EXPECT_EQ(edited.entries[1].as_ascii(), "c");
}

// The Exif pointer, tag 34665, is followed when it is typed LONG, IFD or SHORT and is non-zero. A
// zero or RATIONAL-typed pointer gives no Exif directory and no error.
TEST(ReadDirectories, FollowsExifAndGpsPointersOnlyWhenTheyNameAnOffset) {
    // Sub-directory at offset 40 (after a one-entry main directory at 8 and
    // padding): one SHORT entry.
    auto with_pointer = [](std::uint16_t type, Bytes field) {
        // Pads to offset 40 and writes a sub-directory there: a count of 1, tag 37382 as SHORT
        // with count 1 and value 5, and a next offset of 0.
        Bytes bytes = raw_tiff(false, 1, {{34665, type, 1, std::move(field)}});
        bytes.resize(40, 0);
        put(bytes, 1, 2);
        put(bytes, 37382, 2);
        put(bytes, 3, 2);
        put(bytes, 1, 4);
        put(bytes, 5, 4);
        put(bytes, 0, 4);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool has_exif;
    };
    const Case cases[] = {
        {"LONG pointer", with_pointer(4, field32(40)), true},
        {"IFD pointer", with_pointer(13, field32(40)), true},
        {"SHORT pointer", with_pointer(3, {40, 0}), true},
        {"pointer 0", with_pointer(4, field32(0)), false},
        {"RATIONAL is no pointer", with_pointer(5, field32(40)), false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("p.tif");
        write_bytes(path, c.bytes);
        auto reader = FileReader::open(path);
        const auto dirs = read_directories(*reader, false, 8, c.bytes.size());
        // A RATIONAL of count 1 needs 8 bytes at offset 40: it still reads.
        ASSERT_TRUE(dirs.has_value()) << c.name << ": " << dirs.error().message();
        EXPECT_EQ(dirs->exif.has_value(), c.has_exif) << c.name;
        EXPECT_FALSE(dirs->gps.has_value());
        if (c.has_exif) {
            EXPECT_EQ(dirs->exif->find(37382)->as_u32_vec(), std::vector<std::uint32_t>{5});
        }
    }

    ScratchDir dir;
    const std::string path = dir.file("bad.tif");
    // A pointer of tag 34853 naming offset 10000 fails the whole read, and the error names the
    // sub-directory's offset rather than the main one.
    const Bytes bad = raw_tiff(false, 1, {{34853, 4, 1, field32(10000)}});
    write_bytes(path, bad);
    auto reader = FileReader::open(path);
    const auto dirs = read_directories(*reader, false, 8, bad.size());
    ASSERT_FALSE(dirs.has_value());
    EXPECT_EQ(dirs.error().message(),
              "not a valid TIFF file: directory past the end of the file at offset 10000");
}

// The 64 MiB cap covers a frame's values together, not each directory alone. 32 + 32 across the
// two directories passes, since it equals the cap. 40 + 40 in main fails at 8. 40 in each fails at
// 200, where the running total crosses the cap. Sixteen 64 MiB values, each within the cap alone,
// fail at 8.
TEST(ReadDirectories, HoldsAFramesValuesTo64MiBTogether) {
    // Values (tag, MiB) in the main directory at 8 and in an Exif directory at
    // 200, each pointing into a sparse region far larger than the values.
    constexpr std::uint32_t kMiB = 1 << 20;
    auto frame = [&](const std::vector<std::pair<std::uint16_t, std::uint32_t>>& main,
                     const std::vector<std::pair<std::uint16_t, std::uint32_t>>& exif) {
        // at is captured by reference, so main and Exif values follow each other from 16 MiB
        // without overlap. The count is mib*kMiB, which the final size check shows is read as that
        // many bytes.
        std::uint32_t at = 16 * kMiB;
        auto entries = [&](const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values) {
            std::vector<RawEntry> out;
            for (const auto& [tag, mib] : values) {
                out.push_back({tag, 7, mib * kMiB, field32(at)});
                at += mib * kMiB;
            }
            return out;
        };
        std::vector<RawEntry> main_entries = entries(main);
        // Puts the Exif pointer to offset 200 into the main directory.
        main_entries.insert(main_entries.begin(), {34665, 4, 1, field32(200)});
        Bytes bytes = raw_tiff(false, static_cast<std::uint32_t>(main_entries.size()), main_entries);
        bytes.resize(200, 0);
        const std::vector<RawEntry> exif_entries = entries(exif);
        const Bytes sub = raw_tiff(false, static_cast<std::uint32_t>(exif_entries.size()), exif_entries);
        // Drops the second raw_tiff's 8-byte header and appends only its directory, which then
        // starts at offset 200 because of the resize above.
        bytes.insert(bytes.end(), sub.begin() + 8, sub.end());
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;  // empty: read
    };
    const Case cases[] = {
        {"32 MiB in each directory", frame({{700, 32}}, {{37500, 32}}), ""},
        {"40 MiB twice in the main directory", frame({{700, 40}, {34675, 40}}, {}),
         "not a valid TIFF file: directory values larger than 64 MiB together at offset 8"},
        {"40 MiB in each directory", frame({{700, 40}}, {{37500, 40}}),
         "not a valid TIFF file: directory values larger than 64 MiB together at offset 200"},
        {"sixteen private tags of 64 MiB", frame(std::vector<std::pair<std::uint16_t, std::uint32_t>>(16, {65000, 64}), {}),
         "not a valid TIFF file: directory values larger than 64 MiB together at offset 8"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("sparse.tif");
        write_bytes(path, c.bytes);
        // A sparse 2 GiB file, so every value lies inside it and only the size cap can refuse.
        std::filesystem::resize_file(path, std::uint64_t{2} << 30);
        auto reader = FileReader::open(path);
        ASSERT_TRUE(reader.has_value());
        const auto dirs = read_directories(*reader, false, 8, std::filesystem::file_size(path));
        if (c.message.empty()) {
            ASSERT_TRUE(dirs.has_value()) << c.name << ": " << dirs.error().message();
            EXPECT_EQ(dirs->exif->entries.at(0).value.size(), 32u * kMiB) << c.name;
        } else {
            ASSERT_FALSE(dirs.has_value()) << c.name;
            EXPECT_EQ(dirs.error().message(), c.message) << c.name;
        }
    }
}

// Types 1 and 7 give one value per byte, type 3 two little-endian bytes per value, and types 4 and
// 13 four. A spare trailing byte is ignored: 5 bytes of type 3 give two values. An empty value
// gives an empty vector. Types 2, 5, 8 and 16 give nullopt.
TEST(Entry, AsU32VecReadsWholeNumberTypesOnly) {
    struct Case {
        std::uint16_t type;
        Bytes value;
        std::optional<std::vector<std::uint32_t>> expected;
    };
    const Case cases[] = {
        {1, {1, 255}, std::vector<std::uint32_t>{1, 255}},
        {7, {9}, std::vector<std::uint32_t>{9}},
        {3, {0x10, 0x00, 0x01, 0x02, 0x07}, std::vector<std::uint32_t>{16, 0x0201}},
        {4, {1, 0, 0, 0, 0, 0, 0, 0x80}, std::vector<std::uint32_t>{1, 0x80000000u}},
        {13, {8, 0, 0, 0}, std::vector<std::uint32_t>{8}},
        {4, {}, std::vector<std::uint32_t>{}},
        {2, {'8', 0}, std::nullopt},
        {5, {1, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
        {8, {1, 0}, std::nullopt},
        {16, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Entry e{c.value, 1, 256, c.type};
        EXPECT_EQ(e.as_u32_vec(), c.expected) << "type " << c.type;
    }
}

// Only type 2 decodes. Trailing NULs and spaces are trimmed, but interior NULs and leading spaces
// stay. Invalid UTF-8 becomes U+FFFD: one for a lone byte, one for the cut-short E2 82 sequence,
// and three for ED A0 80, one per byte.
TEST(Entry, AsAsciiDecodesLossilyAndTrimsTrailingNulsAndSpaces) {
    struct Case {
        std::uint16_t type;
        Bytes value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {2, {'C', 'a', 'n', 'o', 'n', 0, 0, ' '}, "Canon"},
        {2, {}, ""},
        {2, {'a', 0, 'b', 0}, std::string("a\0b", 3)},
        {2, {' ', 'x', ' ', 0}, " x"},
        {2, {'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
        {2, {0xC3, 0xA9}, "\xC3\xA9"},
        {2, {0xE2, 0x82, 'x'}, "\xEF\xBF\xBDx"},
        {2, {0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {3, {'a', 0}, std::nullopt},
        {1, {'a', 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Entry e{c.value, static_cast<std::uint32_t>(c.value.size()), 271, c.type};
        EXPECT_EQ(e.as_ascii(), c.expected);
    }
}

// ascii appends a NUL, so 12 characters give count 13. rational stores the numerator then the
// denominator as little-endian 32-bit words with type 5: 300 is 0x012C.
TEST(Entry, ConstructorsLayOutTheirValues) {
    const Entry text = Entry::ascii(305, "Quorel 1.0.0");
    EXPECT_EQ(text.count, 13u);
    EXPECT_EQ(text.field_type, 2);
    EXPECT_EQ(text.value.back(), 0);
    const Entry ratio = Entry::rational(282, 300, 1);
    EXPECT_EQ(ratio, (Entry{{0x2C, 0x01, 0, 0, 1, 0, 0, 0}, 1, 282, 5}));
}

// set keeps the entries in tag order whatever the call order. After a second 271 is inserted by
// hand, set replaces the later one ("b"), not "a".
TEST(Directory, SetReplacesTheLastSameTagOrInsertsInTagOrder) {
    auto tags = [](const Directory& d) {
        std::vector<std::pair<std::uint16_t, std::string>> out;
        for (const Entry& e : d.entries) {
            out.emplace_back(e.tag, e.as_ascii().value_or(""));
        }
        return out;
    };
    Directory d;
    d.set(Entry::ascii(305, "s"));
    d.set(Entry::ascii(271, "a"));
    d.set(Entry::ascii(700, "x"));
    d.set(Entry::ascii(272, "m"));
    using Row = std::vector<std::pair<std::uint16_t, std::string>>;
    EXPECT_EQ(tags(d), (Row{{271, "a"}, {272, "m"}, {305, "s"}, {700, "x"}}));
    d.entries.insert(d.entries.begin() + 1, Entry::ascii(271, "b"));
    d.set(Entry::ascii(271, "c"));
    EXPECT_EQ(tags(d), (Row{{271, "a"}, {271, "c"}, {272, "m"}, {305, "s"}, {700, "x"}}));
}

// encode(offset, next) writes the count, the sorted entries, the next pointer, then values over 4
// bytes, at absolute offsets. Here that is 2 + 24 + 4 = 30, so the text sits at 100 + 30 = 130 and
// the 13 bytes are padded to 14, giving 44 in all.
TEST(Directory, EncodeLaysOutOneLittleEndianIfdWithItsValueArea) {
    Directory d;
    d.set(Entry::ascii(305, "Quorel 1.0.0"));
    d.set(Entry::short_value(274, 1));
    const Bytes expected = {
        2, 0,                                          // two entries
        0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,      // 274 SHORT 1, inline
        0x31, 0x01, 2, 0, 13, 0, 0, 0, 130, 0, 0, 0,   // 305 ASCII 13 at 130
        0, 0, 0, 0,                                    // next directory
        'Q', 'u', 'o', 'r', 'e', 'l', ' ', '1', '.', '0', '.', '0', 0, 0,
    };
    EXPECT_EQ(d.encode(100, 0), expected);
    EXPECT_EQ(d.encoded_size(), 44u);

    // Exactly 4 bytes stay inline; 5 go to the value area, padded to 6, and the
    // value after them starts on an even offset.
    Directory sizes;
    sizes.set(Entry{{1, 2, 3, 4}, 4, 700, 1});
    sizes.set(Entry{{5, 6, 7, 8, 9}, 5, 33723, 7});
    sizes.set(Entry{{1, 2, 3, 4, 5, 6}, 3, 34377, 3});
    const Bytes encoded = sizes.encode(8, 77);
    ASSERT_EQ(encoded.size(), sizes.encoded_size());
    // 3 entries give 2 + 36 + 4 = 42. The 5-byte value sits at 8 + 42 = 50 and is padded to 6, the
    // 6-byte value at 56, and 77 is the next pointer at bytes 38 to 42.
    ASSERT_EQ(encoded.size(), 2u + 36 + 4 + 6 + 6);
    EXPECT_EQ(Bytes(encoded.begin() + 10, encoded.begin() + 14), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(encoded.begin() + 22, encoded.begin() + 26), field32(8 + 42));
    EXPECT_EQ(Bytes(encoded.begin() + 34, encoded.begin() + 38), field32(8 + 42 + 6));
    EXPECT_EQ(Bytes(encoded.begin() + 38, encoded.begin() + 42), field32(77));
    EXPECT_EQ(Bytes(encoded.begin() + 42, encoded.end()), (Bytes{5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6}));
}

// tiff_with wraps the encoded directory in a file. Reading it back equals d, including the
// odd-length 301-byte value.
TEST(Directory, EncodedDirectoryReadsBackUnchanged) {
    Directory d;
    d.set(Entry::ascii(271, "Maker"));
    d.set(Entry::rational(282, 240, 1));
    d.set(Entry::short_value(274, 6));
    d.set(Entry{Bytes(301, 7), 301, 34675, 7});
    ScratchDir dir;
    const auto read = read_at(dir, testing::tiff_with(d), 8);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, d);
}

}  // namespace
}  // namespace quorel::io

namespace quorel::io {
namespace {

// Each kind prefixes its message differently, or not at all for Io, and only the tiff kind reports
// a cause. Formatting with fmt gives the message, and debug prints the kind name with the detail
// in quotes.
TEST(IoError, EachKindHasItsTextCauseAndDebugForm) {
    struct Case {
        IoError error;
        std::string message;
        std::optional<std::string> cause;
        std::string debug;
    };
    const Case cases[] = {
        {IoError::from_errno(ENOENT), "No such file or directory", std::nullopt,
         "Io(\"No such file or directory\")"},
        {IoError::tiff("strip 3: bad code"), "TIFF decoding failed: strip 3: bad code",
         "strip 3: bad code", "Tiff(\"strip 3: bad code\")"},
        {IoError::format("file is too short"), "not a valid TIFF file: file is too short",
         std::nullopt, "Format(\"file is too short\")"},
        {IoError::unsupported("BigTIFF files are not supported yet"),
         "unsupported TIFF: BigTIFF files are not supported yet", std::nullopt,
         "Unsupported(\"BigTIFF files are not supported yet\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
        EXPECT_EQ(c.error.cause(), c.cause);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace quorel::io
