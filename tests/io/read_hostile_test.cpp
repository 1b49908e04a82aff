// Files crafted against the pixel reader: each read returns the file's own
// pixels or an error, never a crash.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <tbb/task_arena.h>
#include <tiffio.h>

#include "io/inflate.hpp"
#include "io/read.hpp"
#include "io/source.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::io {
namespace {

using testing::longs;
using testing::rgb_directory;
using testing::ScratchDir;
using testing::shorts;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// How a refusal for libtiff's warning that it repaired the file begins.
constexpr std::string_view kNotAsStored = "the decoder would give pixels other than the file's (";

TEST(ReadRgb16, RefusesSizesWhoseProductsWrapAroundBeforeDecoding) {
    ScratchDir dir;
    const std::string path = dir.file("wrap.tif");
    ASSERT_TRUE(fixture::write_wrapping_size(path).has_value());
    ASSERT_EQ(testing::read_bytes(path).size(), 1262u);
    ASSERT_TRUE(read_header(path).has_value()) << "the header check lets it through";
    const auto image = read_rgb16(path);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message(),
              "TIFF decoding failed: the image needs 36893488147419103232 bytes decoded, above the "
              "limit of 268435456 bytes (256 MiB)");
}

struct StripTable {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
};

// A 64 × 48 uncompressed RGB frame of `bits` per sample, twice its rows
// stored right after the header, the first 48 in strips of `stored_rows`; its
// directory declares `declared_rows` rows per strip and the strip table that
// `edit` leaves, which the frame's bytes come with.
std::pair<Bytes, StripTable> strip_table_frame(std::uint16_t bits, std::uint32_t stored_rows,
                                               std::uint32_t declared_rows,
                                               const std::function<void(StripTable&)>& edit) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    const std::uint32_t row_bytes = kWidth * 3 * (bits / 8);
    const std::uint32_t ifd = 8 + row_bytes * kHeight * 2;
    Bytes out{'I', 'I', 42, 0};
    testing::put(out, ifd, 4);
    for (std::uint32_t i = 0; i < row_bytes * kHeight * 2; ++i) {
        out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    StripTable table;
    for (std::uint32_t y = 0; y < kHeight; y += stored_rows) {
        table.offsets.push_back(8 + y * row_bytes);
        table.counts.push_back(std::min(stored_rows, kHeight - y) * row_bytes);
    }
    edit(table);
    Directory d = rgb_directory(kWidth, kHeight, bits);
    d.set(shorts(259, {1}));
    d.set(longs(273, table.offsets));
    d.set(longs(278, {declared_rows}));
    d.set(longs(279, table.counts));
    const Bytes encoded = d.encode(ifd, 0);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return {out, table};
}

// libtiff fills a short table with offsets of 0 and reads on past a single
// strip too short for its rows, each with no more than a warning; the rows it
// would decode are the file's header or bytes after the strip. Strips stored
// apart or out of order are read each from its own place, also where one
// decoding task's rows cross from one strip into the next.
TEST(ReadRgb16, RefusesStripTablesThatDoNotHoldTheRows) {
    const auto keep = [](std::size_t offsets, std::size_t counts) {
        return [=](StripTable& t) {
            t.offsets.resize(offsets);
            t.counts.resize(counts);
        };
    };
    // Strips of 7 rows of 192 bytes, each `gap` rows after the last, or
    // from the last one to the first.
    const auto spaced = [](std::uint32_t gap) {
        return [=](StripTable& t) {
            for (std::size_t s = 0; s < t.offsets.size(); ++s) {
                t.offsets[s] = static_cast<std::uint32_t>(8 + s * (7 + gap) * 192);
            }
        };
    };
    const auto reversed_order = [](StripTable& t) {
        for (std::size_t s = 0; s < t.offsets.size(); ++s) {
            t.offsets[s] = static_cast<std::uint32_t>(8 + (t.offsets.size() - 1 - s) * 7 * 192);
            t.counts[s] = 7 * 192;
        }
    };
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint32_t stored_rows;
        std::uint32_t declared_rows;
        std::function<void(StripTable&)> edit;
        // Empty: decodes. A tag's name in quotes: refused, the decoder's
        // warning that it repaired the table naming it.
        std::string reason;
    };
    const Case cases[] = {
        {"whole table", 8, 7, 7, [](StripTable&) {}, ""},
        {"one strip", 8, 48, 48, [](StripTable&) {}, ""},
        {"strips two rows apart", 8, 7, 7, spaced(2), ""},
        {"strips stored last to first", 8, 7, 7, reversed_order, ""},
        {"two offsets of seven", 8, 7, 7, keep(2, 7), "\"StripOffsets\""},
        {"two entries of seven, 16 bits", 16, 7, 7, keep(2, 2), "\"StripOffsets\""},
        {"no byte counts", 8, 7, 7, keep(7, 0), "\"StripByteCounts\""},
        {"one strip without its byte count", 8, 48, 48, keep(1, 0), "\"StripByteCounts\""},
        {"one strip counting half its rows", 8, 48, 48, [](StripTable& t) { t.counts[0] /= 2; }, "\"StripByteCounts\""},
        {"strips of one row declared as seven", 8, 1, 7, [](StripTable&) {},
         "strip 0 holds 192 bytes, its 7 rows take 1344"},
        {"a zero third strip", 8, 7, 7, [](StripTable& t) { t.counts[2] = 0; },
         "strip 2 holds 0 bytes, its 7 rows take 1344"},
        {"a short last strip", 16, 7, 7, [](StripTable& t) { t.counts.back() -= 1; },
         "strip 6 holds 2303 bytes, its 6 rows take 2304"},
        {"counts past the end of the file", 8, 7, 7,
         [](StripTable& t) { std::fill(t.counts.begin(), t.counts.end(), 0x7FFFFFFF); },
         "strip 0 ends past the end of the file"},
    };
    // Two threads: the 48 rows are read in ranges of 6, so that ranges cross
    // from one strip of 7 rows into the next.
    tbb::task_arena two(2);
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("strips.tif");
        const auto [file, table] = strip_table_frame(c.bits, c.stored_rows, c.declared_rows, c.edit);
        write_bytes(path, file);
        ASSERT_TRUE(read_header(path).has_value()) << c.name;
        const auto image = two.execute([&] { return read_rgb16(path); });
        if (c.reason.empty()) {
            ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
            constexpr std::uint32_t kRowBytes = 192;  // the frames that decode are 8-bit
            std::vector<std::uint16_t> stored;
            for (std::uint32_t y = 0; y < 48; ++y) {
                const std::uint32_t at = table.offsets[y / c.declared_rows] + (y % c.declared_rows) * kRowBytes;
                for (std::uint32_t i = at; i < at + kRowBytes; ++i) {
                    stored.push_back(static_cast<std::uint16_t>(file[i] * 257));
                }
            }
            EXPECT_EQ(image->data(), stored) << c.name;
        } else {
            ASSERT_FALSE(image.has_value()) << c.name;
            if (c.reason.starts_with('"')) {
                EXPECT_TRUE(image.error().payload().starts_with(kNotAsStored) &&
                            image.error().payload().contains(c.reason))
                    << c.name << ": " << image.error().message();
            } else {
                EXPECT_EQ(image.error(), IoError::tiff_refusal(c.reason)) << c.name << ": " << image.error().message();
            }
        }
    }
}

// Rewrites the first directory of the little-endian file at `path` at its
// end, as `edit` leaves it; `edit` may change the file's bytes too.
void rewrite_directory(const std::string& path, const std::function<void(Directory&, Bytes&)>& edit) {
    Bytes file = testing::read_bytes(path);
    auto reader = FileReader::open(path);
    ASSERT_TRUE(reader.has_value());
    auto d = read_directory(*reader, false, read_u32(file.data() + 4, false), file.size());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    edit(*d, file);
    file.resize(file.size() + file.size() % 2);
    const auto at = static_cast<std::uint32_t>(file.size());
    const Bytes encoded = d->encode(at, 0);
    file.insert(file.end(), encoded.begin(), encoded.end());
    for (int i = 0; i < 4; ++i) {
        file[4 + i] = static_cast<std::uint8_t>(at >> (8 * i));
    }
    write_bytes(path, file);
}

std::vector<std::uint32_t> values_of(const Directory& d, std::uint16_t tag) {
    return d.find(tag)->as_u32_vec().value();
}

// 8-bit frames in strips of `rows` rows, or in tiles of side `tile`.
fixture::Options eight_bit(fixture::Compression compression, std::uint32_t rows, std::uint32_t tile = 0) {
    fixture::Options o;
    o.bits = 8;
    o.compression = compression;
    o.rows_per_strip = rows;
    o.tile_size = tile;
    return o;
}

// libtiff warns, and decodes on, where it repairs a strip or tile table or a
// strip's or tile's data ends early or is damaged: a refusal. Its warnings that change
// no pixel, a fourth sample that is not declared an extra one or PackBits
// runs past the end of a strip, leave the file decoding.
TEST(ReadRgb16, RefusesWhatTheDecoderRepairedOrCouldNotDecodeAsStored) {
    const auto one_count = [](std::uint16_t tag, std::size_t k, auto change) {
        return [=](Directory& d, Bytes&) {
            std::vector<std::uint32_t> counts = values_of(d, tag);
            counts[k] = change(counts[k]);
            d.set(longs(tag, counts));
        };
    };
    const auto first_eight = [](std::uint16_t tag) {
        return [=](Directory& d, Bytes&) {
            std::vector<std::uint32_t> values = values_of(d, tag);
            values.resize(8);
            d.set(longs(tag, values));
        };
    };
    const auto zero = [](std::uint32_t) { return 0u; };
    const auto half = [](std::uint32_t n) { return n / 2; };
    // 40 bytes in the middle of strip 1 flipped.
    const auto damage_strip1 = [](Directory& d, Bytes& file) {
        const std::uint32_t middle = values_of(d, 273)[1] + values_of(d, 279)[1] / 2;
        for (std::uint32_t i = middle; i < middle + 40; ++i) {
            file[i] ^= 0xA5;
        }
    };
    const auto sample = [](std::size_t i) { return static_cast<std::uint16_t>((i * 40503u) >> 7); };
    // Strip 0 (16 rows of 192 bytes) coded anew at the end of the file: its
    // bytes but the last in literal runs, then a run of 100 copies of the
    // last, 99 of them past the strip.
    const auto runs_past_strip0 = [&](Directory& d, Bytes& file) {
        constexpr std::size_t kStripBytes = 16 * 192;
        std::vector<std::uint32_t> offsets = values_of(d, 273);
        std::vector<std::uint32_t> counts = values_of(d, 279);
        offsets[0] = static_cast<std::uint32_t>(file.size());
        for (std::size_t i = 0; i + 1 < kStripBytes; i += 128) {
            const std::size_t run = std::min<std::size_t>(128, kStripBytes - 1 - i);
            file.push_back(static_cast<std::uint8_t>(run - 1));
            for (std::size_t k = i; k < i + run; ++k) {
                file.push_back(static_cast<std::uint8_t>(sample(k)));
            }
        }
        file.push_back(static_cast<std::uint8_t>(-99));
        file.push_back(static_cast<std::uint8_t>(sample(kStripBytes - 1)));
        counts[0] = static_cast<std::uint32_t>(file.size() - offsets[0]);
        d.set(longs(273, offsets));
        d.set(longs(279, counts));
    };
    const auto undeclared_fourth_sample = [](Directory& d, Bytes&) {
        std::erase_if(d.entries, [](const Entry& e) { return e.tag == 338; });
    };
    using fixture::Compression;
    struct Case {
        const char* name;
        fixture::Options options;
        std::uint16_t channels;
        std::function<void(Directory&, Bytes&)> edit;
        bool refused;
    };
    const Case cases[] = {
        {"Deflate, one strip counting 0 bytes", eight_bit(Compression::Deflate, 48), 3, one_count(279, 0, zero), true},
        {"LZW, one strip counting 0 bytes", eight_bit(Compression::Lzw, 48), 3, one_count(279, 0, zero), true},
        {"PackBits, one strip counting 0 bytes", eight_bit(Compression::PackBits, 48), 3, one_count(279, 0, zero), true},
        {"uncompressed tiles, the second counting half", eight_bit(Compression::None, 0, 16), 3, one_count(325, 1, half),
         true},
        {"uncompressed tiles, 8 of 12 offsets", eight_bit(Compression::None, 0, 16), 3, first_eight(324), true},
        {"uncompressed tiles, 8 of 12 byte counts", eight_bit(Compression::None, 0, 16), 3, first_eight(325), true},
        {"JPEG, strip 1 counting half", eight_bit(Compression::Jpeg, 16), 3, one_count(279, 1, half), true},
        {"JPEG, strip 1 damaged", eight_bit(Compression::Jpeg, 16), 3, damage_strip1, true},
        {"JPEG tiles, the second counting half", eight_bit(Compression::Jpeg, 0, 16), 3, one_count(325, 1, half),
         true},
        {"JPEG as written", eight_bit(Compression::Jpeg, 16), 3, [](Directory&, Bytes&) {}, false},
        {"PackBits, runs past strip 0", eight_bit(Compression::PackBits, 16), 3, runs_past_strip0, false},
        {"a fourth sample not declared extra", eight_bit(Compression::Lzw, 16), 4, undeclared_fourth_sample, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        fixture::Pixels p{64, 48, c.channels, std::vector<std::uint16_t>(64 * 48 * c.channels)};
        for (std::size_t i = 0; i < p.samples.size(); ++i) {
            p.samples[i] = sample(i);
        }
        const std::string path = dir.file("frame.tif");
        ASSERT_TRUE(fixture::write(path, p, c.options).has_value()) << c.name;
        const auto written = read_rgb16(path);
        ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().message();
        rewrite_directory(path, c.edit);
        const auto image = read_rgb16(path);
        if (c.refused) {
            ASSERT_FALSE(image.has_value()) << c.name;
            EXPECT_TRUE(image.error().payload().starts_with(kNotAsStored)) << c.name << ": " << image.error().message();
        } else {
            ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
            EXPECT_EQ(image->data(), written->data()) << c.name;
        }
    }
}

// libtiff puts a function's name before its texts, sometimes twice, and the
// file's name before some: a refusal keeps only what it says is wrong (a
// number first is part of that).
TEST(ReadRgb16, RefusalsSayWhatIsWrongWithoutTheDecodersFunctionNames) {
    const auto set = [](Entry e) { return [=](Directory& d, Bytes&) { d.set(e); }; };
    using fixture::Compression;
    struct Case {
        const char* name;
        fixture::Options options;
        std::function<void(Directory&, Bytes&)> edit;
        std::string begins;  // what the refusal's text begins with
        std::string_view holds;  // and a word of libtiff's it keeps
    };
    const Case cases[] = {
        {"rows per strip 0, the file named", eight_bit(Compression::Lzw, 16), set(longs(278, {0})), "Bad value 0",
         "\"RowsPerStrip\""},
        {"an LZW strip cut in half, the function named twice", eight_bit(Compression::Lzw, 48),
         [](Directory& d, Bytes&) { d.set(longs(279, {values_of(d, 279)[0] / 2})); }, "Strip 0", "EOI"},
        {"no byte counts", eight_bit(Compression::Lzw, 16),
         [](Directory& d, Bytes&) { std::erase_if(d.entries, [](const Entry& e) { return e.tag == 279; }); },
         "TIFF directory", "\"StripByteCounts\""},
        {"a repaired table", eight_bit(Compression::Lzw, 16),
         [](Directory& d, Bytes&) { d.set(longs(273, {values_of(d, 273)[0]})); },
         std::string(kNotAsStored) + "Incorrect count", "\"StripOffsets\""},
        {"a tile counting 0 bytes", eight_bit(Compression::None, 0, 16),
         [](Directory& d, Bytes&) {
             std::vector<std::uint32_t> counts = values_of(d, 325);
             counts[1] = 0;
             d.set(longs(325, counts));
         },
         "0: ", "tile byte count"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        fixture::Pixels p{64, 48, 3, std::vector<std::uint16_t>(64 * 48 * 3, 99)};
        const std::string path = dir.file("frame.tif");
        ASSERT_TRUE(fixture::write(path, p, c.options).has_value()) << c.name;
        rewrite_directory(path, c.edit);
        const auto image = read_rgb16(path);
        ASSERT_FALSE(image.has_value()) << c.name;
        EXPECT_EQ(image.error().kind(), IoErrorKind::Tiff) << c.name;
        EXPECT_TRUE(image.error().payload().starts_with(c.begins) && image.error().payload().contains(c.holds))
            << c.name << ": " << image.error().message();
        EXPECT_FALSE(image.error().payload().contains(path)) << c.name << ": " << image.error().message();
    }
}

// A zlib stream of `raw` at `level` (0: stored blocks).
Bytes zlib_stream(const Bytes& raw, int level) {
    libdeflate_compressor* z = libdeflate_alloc_compressor(level);
    Bytes stream(libdeflate_zlib_compress_bound(z, raw.size()));
    stream.resize(libdeflate_zlib_compress(z, raw.data(), raw.size(), stream.data(), stream.size()));
    libdeflate_free_compressor(z);
    return stream;
}

// `raw` in PackBits literal runs of up to 128 bytes.
Bytes packbits_literals(const Bytes& raw) {
    Bytes s;
    for (std::size_t i = 0; i < raw.size(); i += 128) {
        const std::size_t n = std::min<std::size_t>(128, raw.size() - i);
        s.push_back(static_cast<std::uint8_t>(n - 1));
        s.insert(s.end(), raw.begin() + static_cast<std::ptrdiff_t>(i),
                 raw.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    return s;
}

// A 32 × 16 8-bit RGB frame in two strips of 8 rows or two tiles of 16 × 16
// pixels, 768 bytes each, coded with `compression` (1, 8 for Deflate or 32773
// for PackBits), the first stored right after the header and the first
// directory after it. Either the second is stored where that directory stands,
// which holds a tag the decoder is not shown; or the directory's strip or tile
// offsets are the 8 bytes over its last entry's value, the first's offset,
// and its next-directory pointer, the offset of the second, stored after it.
struct OverDirectory {
    const char* name;
    std::uint16_t compression;
    bool tiled;
    bool offsets_over_its_end;
};

// The frame's file and the bytes of its two strips or tiles as they decode.
std::pair<Bytes, std::array<Bytes, 2>> frame_over_its_directory(const OverDirectory& o) {
    constexpr std::uint32_t kChunkBytes = 768;
    std::array<Bytes, 2> chunks;
    std::array<Bytes, 2> streams;
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::uint32_t i = 0; i < kChunkBytes; ++i) {
            chunks[k].push_back(static_cast<std::uint8_t>(i * 7 + 1 + k * 101));
        }
        streams[k] = o.compression == 8       ? zlib_stream(chunks[k], 6)
                     : o.compression == 32773 ? packbits_literals(chunks[k])
                                              : chunks[k];
    }
    Bytes out{'I', 'I', 42, 0, 0, 0, 0, 0};
    out.insert(out.end(), streams[0].begin(), streams[0].end());
    out.resize(out.size() + out.size() % 2);
    const auto at = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(at >> (8 * i));
    }
    const std::uint16_t offsets_tag = o.tiled ? 324 : 273;
    const std::uint16_t counts_tag = o.tiled ? 325 : 279;
    Directory d = rgb_directory(32, 16, 8);
    d.set(shorts(259, {o.compression}));
    if (o.offsets_over_its_end) {
        d.set(shorts(530, {8, 0}));  // the last entry, its value the first chunk's offset
    } else {
        d.set(shorts(65000, {1, 2, 3, 4}));
    }
    if (o.tiled) {
        d.set(longs(322, {16}));
        d.set(longs(323, {16}));
    } else {
        d.set(longs(278, {8}));
    }
    d.set(longs(offsets_tag, {0, 0}));
    d.set(longs(counts_tag, {0, 0}));
    const auto second_at = static_cast<std::uint32_t>(o.offsets_over_its_end ? at + d.encoded_size() : at);
    d.set(longs(offsets_tag, {8, second_at}));
    d.set(longs(counts_tag, {static_cast<std::uint32_t>(streams[0].size()),
                             static_cast<std::uint32_t>(streams[1].size())}));
    Bytes encoded = d.encode(at, o.offsets_over_its_end ? second_at : 0);
    if (o.offsets_over_its_end) {
        const auto n = static_cast<std::uint32_t>(d.entries.size());
        const auto entry = std::find_if(d.entries.begin(), d.entries.end(),
                                        [&](const Entry& e) { return e.tag == offsets_tag; }) -
                           d.entries.begin();
        Bytes field;
        testing::put(field, at + 2 + 12 * n - 4, 4);
        std::copy(field.begin(), field.end(), encoded.begin() + 2 + 12 * entry + 8);
    }
    out.insert(out.end(), encoded.begin(), encoded.end());
    if (o.offsets_over_its_end) {
        out.insert(out.end(), streams[1].begin(), streams[1].end());
    } else {
        while (out.size() < at + kChunkBytes) {
            out.push_back(static_cast<std::uint8_t>(out.size()));
        }
        chunks[1].assign(out.begin() + at, out.end());
    }
    return {out, chunks};
}

// The decoder is shown the first directory's entry table with its pixel tags
// only and no next directory; a strip or tile stored where that table stands,
// and a strip or tile table stored over it, are read as the file holds them.
TEST(ReadRgb16, AStripOrTileOrItsTableOverTheDirectoryGivesTheFilesBytes) {
    const OverDirectory cases[] = {
        {"strip 1 over the directory", 1, false, false},
        {"tile 1 over the directory", 1, true, false},
        {"PackBits strip offsets over the directory's end", 32773, false, true},
        {"tile offsets over the directory's end", 1, true, true},
        {"Deflate strip offsets over the directory's end", 8, false, true},
        {"strip offsets over the directory's end", 1, false, true},
    };
    for (const OverDirectory& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("over.tif");
        const auto [file, chunks] = frame_over_its_directory(c);
        write_bytes(path, file);
        const auto image = read_rgb16(path);
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
        std::vector<std::uint16_t> stored;
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 32; ++x) {
                const bool second = c.tiled ? x >= 16 : y >= 8;
                const std::uint32_t in_chunk = c.tiled ? (y * 16 + x % 16) * 3 : ((y % 8) * 32 + x) * 3;
                for (std::size_t s = 0; s < 3; ++s) {
                    stored.push_back(static_cast<std::uint16_t>(chunks[second ? 1 : 0][in_chunk + s] * 257));
                }
            }
        }
        EXPECT_EQ(image->data(), stored) << c.name;
    }
}

// A 16-bit RGB frame, Deflate unless `entries` set another compression, whose
// samples are frame_sample(i), in strips of `rows` rows or, when `tile` is not
// 0, in square tiles of that side (their parts outside the image 0). Each
// chunk's stream is what `stream` makes of the chunk's bytes, told whether it
// is the image's last chunk; `edit` changes the table the directory lists,
// and `entries` are set in the directory last. The streams follow the header,
// the directory after them, unless `directory_first` puts it before them (and
// the last stream at the end of the file; `edit` then keeps the table's
// length).
struct StreamFrame {
    std::uint32_t width = 37;
    std::uint32_t height = 29;
    std::uint32_t rows = 8;
    std::uint32_t tile = 0;
    std::function<Bytes(const Bytes& chunk, bool last)> stream;
    std::function<void(StripTable&)> edit = [](StripTable&) {};
    std::vector<Entry> entries = {};
    bool directory_first = false;
};

std::uint16_t frame_sample(std::size_t i) { return static_cast<std::uint16_t>((i * 2654435761u) >> 9); }

// The frame's bytes, and where its chunks' streams lie.
std::pair<Bytes, StripTable> stream_frame(const StreamFrame& f) {
    const std::uint32_t chunk_width = f.tile != 0 ? f.tile : f.width;
    const std::uint32_t chunk_rows = f.tile != 0 ? f.tile : f.rows;
    const std::uint32_t across = f.tile != 0 ? (f.width + f.tile - 1) / f.tile : 1;
    const std::uint32_t down = (f.height + chunk_rows - 1) / chunk_rows;
    Bytes streams;
    StripTable table;
    for (std::uint32_t k = 0; k < down; ++k) {
        for (std::uint32_t j = 0; j < across; ++j) {
            Bytes chunk;
            const std::uint32_t rows = f.tile != 0 ? f.tile : std::min(f.rows, f.height - k * f.rows);
            for (std::uint32_t r = 0; r < rows; ++r) {
                for (std::uint32_t x = j * chunk_width; x < (j + 1) * chunk_width; ++x) {
                    const std::uint32_t y = k * chunk_rows + r;
                    for (std::size_t c = 0; c < 3; ++c) {
                        const bool inside = x < f.width && y < f.height;
                        testing::put(chunk, inside ? frame_sample((std::size_t{y} * f.width + x) * 3 + c) : 0, 2);
                    }
                }
            }
            const Bytes stream = f.stream(chunk, k + 1 == down && j + 1 == across);
            table.offsets.push_back(static_cast<std::uint32_t>(streams.size()));
            table.counts.push_back(static_cast<std::uint32_t>(stream.size()));
            streams.insert(streams.end(), stream.begin(), stream.end());
        }
    }
    const auto directory = [&] {
        Directory d = rgb_directory(f.width, f.height, 16);
        d.set(shorts(259, {8}));
        if (f.tile != 0) {
            d.set(longs(322, {f.tile}));
            d.set(longs(323, {f.tile}));
            d.set(longs(324, table.offsets));
            d.set(longs(325, table.counts));
        } else {
            d.set(longs(273, table.offsets));
            d.set(longs(278, {f.rows}));
            d.set(longs(279, table.counts));
        }
        for (const Entry& e : f.entries) {
            d.set(e);
        }
        return d;
    };
    const auto streams_at = static_cast<std::uint32_t>(f.directory_first ? 8 + directory().encoded_size() : 8);
    for (std::uint32_t& offset : table.offsets) {
        offset += streams_at;
    }
    f.edit(table);
    const auto ifd = static_cast<std::uint32_t>(f.directory_first ? 8 : 8 + streams.size());
    const Bytes encoded = directory().encode(ifd, 0);
    Bytes out{'I', 'I', 42, 0};
    testing::put(out, ifd, 4);
    const Bytes& first = f.directory_first ? encoded : streams;
    const Bytes& second = f.directory_first ? streams : encoded;
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return {out, table};
}

// Streams of a chunk's bytes, and of more bytes than the chunk holds.
std::function<Bytes(const Bytes&, bool)> deflated(int level, std::size_t extra = 0) {
    return [=](const Bytes& chunk, bool) {
        Bytes raw = chunk;
        for (std::size_t i = 0; i < extra; ++i) {
            raw.push_back(static_cast<std::uint8_t>(i * 13 + 5));
        }
        return zlib_stream(raw, level);
    };
}

// Streams of a chunk's bytes that `edit` then damages.
std::function<Bytes(const Bytes&, bool)> edited(int level, std::function<void(Bytes&)> edit) {
    return [=](const Bytes& chunk, bool) {
        Bytes s = zlib_stream(chunk, level);
        edit(s);
        return s;
    };
}

// Streams that `stream` makes, their bits in reverse order (FillOrder 2).
std::function<Bytes(const Bytes&, bool)> reversed(std::function<Bytes(const Bytes&, bool)> stream) {
    return [=](const Bytes& chunk, bool last) {
        Bytes s = stream(chunk, last);
        TIFFReverseBits(s.data(), static_cast<tmsize_t>(s.size()));
        return s;
    };
}

// A stream runs on past its strip or tile: its start is the chunk's bytes, as
// a zlib-built libtiff takes them; one that ends before the chunk is full, or
// without its end and checksum, is refused. Either way, whatever buffer the
// read decodes into.
TEST(ReadRgb16, DeflateStreamsGiveTheFilesOwnPixelsOrARefusal) {
    struct Case {
        const char* name;
        StreamFrame frame;
        std::string reason;  // empty: the frame's pixels
    };
    const Case cases[] = {
        {"streams that fit", {.stream = deflated(6)}, ""},
        {"streams one byte past their strips", {.stream = deflated(6, 1)}, ""},
        {"a match crossing the end of each strip", {.stream = deflated(9, 3 * 1776)}, ""},
        {"stored blocks running past each strip", {.stream = deflated(0, 3 * 1776)}, ""},
        {"a last strip of whole rows per strip",
         {.stream = [](const Bytes& chunk, bool last) { return deflated(6, last ? 3 * 222 : 0)(chunk, last); }},
         ""},
        {"tiles whose stored blocks run past them", {.tile = 16, .stream = deflated(0, 1536)}, ""},
        {"stream bits in reverse order", {.stream = reversed(deflated(6)), .entries = {shorts(266, {2})}}, ""},
        {"streams cut in their stored block", {.stream = edited(0, [](Bytes& s) { s.resize(2 + 5 + 1000); })},
         "strip 0 inflates to 1000 bytes, 1776 expected"},
        {"streams that inflate to nothing", {.stream = [](const Bytes&, bool) { return zlib_stream({}, 6); }},
         "strip 0 inflates to 0 bytes, 1776 expected"},
        {"tile streams without their last checksum byte",
         {.tile = 16, .stream = edited(6, [](Bytes& s) { s.pop_back(); })},
         "tile 0 is cut off before the end of its Deflate stream"},
        {"a checksum off by one bit", {.stream = edited(6, [](Bytes& s) { s.back() ^= 1; })},
         "strip 0 holds a damaged Deflate stream"},
        {"a last stream past the end of the file",
         {.stream = deflated(6), .edit = [](StripTable& t) { t.counts.back() += 100000; }},
         "strip 3 ends past the end of the file"},
        {"a floating-point predictor", {.stream = deflated(6), .entries = {shorts(317, {3})}},
         "predictor 3 is not supported"},
        {"a last stream ending the file", {.stream = deflated(6), .directory_first = true}, ""},
        {"old-style Deflate", {.stream = deflated(6), .entries = {shorts(259, {32946})}}, ""},
        {"old-style Deflate cut in its stored block",
         {.stream = edited(0, [](Bytes& s) { s.resize(2 + 5 + 1000); }), .entries = {shorts(259, {32946})}},
         "strip 0 inflates to 1000 bytes, 1776 expected"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("deflate.tif");
        write_bytes(path, stream_frame(c.frame).first);
        const auto fresh = read_rgb16(path);
        if (!c.reason.empty()) {
            ASSERT_FALSE(fresh.has_value()) << c.name;
            EXPECT_EQ(fresh.error().kind(), IoErrorKind::Tiff) << c.name;
            EXPECT_TRUE(fresh.error().payload().starts_with(c.reason)) << c.name << ": " << fresh.error().message();
            continue;
        }
        ASSERT_TRUE(fresh.has_value()) << c.name << ": " << fresh.error().message();
        const auto reused = read_rgb16(path, std::vector<std::uint16_t>(37 * 29 * 3, 0x1234));
        ASSERT_TRUE(reused.has_value()) << c.name << ": " << reused.error().message();
        for (std::size_t i = 0; i < 37 * 29 * 3; ++i) {
            ASSERT_EQ(fresh->data()[i], frame_sample(i)) << c.name << ", sample " << i;
        }
        EXPECT_EQ(reused->data(), fresh->data()) << c.name;
    }
}

// A table listing more offsets or byte counts than the image has strips:
// only the strips' own entries are read.
TEST(ReadRgb16, ReadsOnlyTheTableEntriesOfTheImagesStrips) {
    // PackBits, decoded by libtiff.
    const auto packbits = [](const Bytes& chunk, bool) { return packbits_literals(chunk); };
    const std::pair<const char*, std::function<void(StripTable&)>> cases[] = {
        {"more byte counts", [](StripTable& t) { t.counts.resize(64, 1 << 30); }},
        {"more offsets", [](StripTable& t) { t.offsets.resize(64, 1 << 30); }},
    };
    for (const auto& [name, edit] : cases) {
        ScratchDir dir;
        const std::string path = dir.file("packbits.tif");
        write_bytes(path, stream_frame({.stream = packbits, .edit = edit, .entries = {shorts(259, {32773})}}).first);
        const auto image = read_rgb16(path);
        ASSERT_TRUE(image.has_value()) << name << ": " << image.error().message();
        for (std::size_t i = 0; i < 37 * 29 * 3; ++i) {
            ASSERT_EQ(image->data()[i], frame_sample(i)) << name << ", sample " << i;
        }
    }
}

// What an inflater gave: its result and the bytes it wrote.
using Inflated = std::pair<std::expected<void, std::string>, Bytes>;

// Inflates a stream of `source` into `size` bytes on a thread of its own and
// waits up to 10 s for it: an inflater that never ends fails the test rather
// than hanging it. Such a thread, which owns all it uses, spins on until the
// program ends.
std::optional<Inflated> inflate_within_10s(std::shared_ptr<const detail::Source> source, std::uint64_t offset,
                                           std::uint64_t count, bool reverse_bits, std::uint64_t budget,
                                           std::size_t size) {
    auto done = std::make_shared<std::promise<Inflated>>();
    auto result = done->get_future();
    std::thread([=] {
        detail::ChunkInflater inflater(budget);
        Bytes out(size, 0xAB);
        auto r = inflater.inflate(*source, offset, count, reverse_bits, out.data(), out.size());
        done->set_value({std::move(r), std::move(out)});
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

// A stream too large for the buffer a decoding task may hold is inflated
// through a window, many pieces read one after another: the same bytes and
// the same refusals as when it is held whole.
TEST(ChunkInflater, InflatesAStreamHeldWholeOrReadInPiecesAlike) {
    constexpr std::size_t kBytes = 300 * 100 * 6;  // one strip, stored blocks of two windows and more
    Bytes pixels;
    for (std::size_t i = 0; i < kBytes / 2; ++i) {
        testing::put(pixels, frame_sample(i), 2);
    }
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&, bool)> stream;
        std::string reason;  // empty: the pixels
        bool reverse_bits = false;
    };
    const Case cases[] = {
        {"a stream that fits", deflated(0), ""},
        {"a stored stream running on past the strip", deflated(0, 2 * kBytes), ""},
        {"a stream in reverse bit order", reversed(deflated(0)), "", true},
        {"a stream cut in its last window", edited(0, [](Bytes& s) { s.resize(s.size() - 4000); }),
         "inflates to 176004 bytes, 180000 expected"},
        {"a stream ending short of the strip, bytes after it in its count",
         [](const Bytes& chunk, bool) {
             Bytes s = zlib_stream(Bytes(chunk.begin(), chunk.begin() + 100000), 0);
             s.resize(s.size() + 40000, 0x5A);
             return s;
         },
         "inflates to 100000 bytes, 180000 expected"},
        {"a stream without its last byte", edited(0, [](Bytes& s) { s.pop_back(); }),
         "is cut off before the end of its Deflate stream"},
        {"a checksum off by one bit", edited(0, [](Bytes& s) { s.back() ^= 1; }),
         "holds a damaged Deflate stream"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("one-strip.tif");
        const auto [bytes, table] = stream_frame({.width = 300, .height = 100, .rows = 100, .stream = c.stream});
        write_bytes(path, bytes);
        auto opened = detail::Source::open(path);
        ASSERT_TRUE(opened.has_value()) << c.name;
        const auto source = std::make_shared<const detail::Source>(std::move(*opened));
        ASSERT_GT(table.counts[0], 2 * detail::kInflateWindowBytes) << c.name;
        std::vector<std::expected<void, std::string>> results;
        for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
            const auto inflated =
                inflate_within_10s(source, table.offsets[0], table.counts[0], c.reverse_bits, budget, kBytes);
            ASSERT_TRUE(inflated.has_value()) << c.name << ", held up to " << budget << ": did not end";
            const auto& [result, out] = *inflated;
            results.push_back(result);
            if (c.reason.empty()) {
                ASSERT_TRUE(result.has_value()) << c.name << ", held up to " << budget << ": " << result.error();
                EXPECT_EQ(out, pixels) << c.name << ", held up to " << budget;
            } else {
                ASSERT_FALSE(result.has_value()) << c.name << ", held up to " << budget;
                EXPECT_TRUE(result.error().starts_with(c.reason)) << c.name << ": " << result.error();
            }
        }
        EXPECT_EQ(results[0], results[1]) << c.name;
    }
}

TEST(ReadRgb16, RefusesWhatTheHeaderReaderRefusesBeforeDecoding) {
    ScratchDir dir;
    const std::string big = dir.file("big.tif");
    fixture::Options o;
    o.bigtiff = true;
    ASSERT_TRUE(fixture::write(big, {16, 16, 3, std::vector<std::uint16_t>(16 * 16 * 3, 9)}, o).has_value());
    // A classic directory of one entry more than the header reader takes,
    // behind an image that would decode.
    Directory crowded = rgb_directory(4, 4);
    crowded.set(shorts(259, {1}));
    crowded.set(longs(273, {8}));
    crowded.set(longs(279, {96}));
    for (std::uint16_t tag = 1000; crowded.entries.size() <= kMaxDirectoryEntries; ++tag) {
        crowded.set(shorts(tag, {0}));
    }
    const std::string many = dir.file("many.tif");
    write_bytes(many, testing::tiff_with(crowded));
    // A directory laid over the header's own offset to it, whose pixel tags
    // the decoder would read there in place of that offset.
    const std::string overlap = dir.file("overlap.tif");
    write_bytes(overlap, testing::raw_tiff(false, 0, {}, Bytes(64, 0)));
    {
        Bytes b = testing::read_bytes(overlap);
        b[4] = 4;
        write_bytes(overlap, b);
    }
    const std::pair<std::string, std::string> cases[] = {
        {big, "unsupported TIFF: BigTIFF files are not supported yet"},
        {overlap, "not a valid TIFF file: directory overlapping the file header at offset 4"},
        {many, "not a valid TIFF file: directory with too many entries at offset 8"},
    };
    for (const auto& [path, message] : cases) {
        const auto header = read_header(path);
        ASSERT_FALSE(header.has_value()) << path;
        EXPECT_EQ(header.error().message(), message);
        const auto image = read_rgb16(path);
        ASSERT_FALSE(image.has_value()) << path;
        EXPECT_EQ(image.error(), header.error()) << image.error().message();
    }
}

// Bytes this process has read from files so far.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

TEST(ReadRgb16, ReadsAFramesMetadataAtMostOnce) {
    ScratchDir dir;
    const std::string path = dir.file("xmp.tif");
    fixture::Options o;
    o.compression = fixture::Compression::Deflate;
    o.rows_per_strip = 1;  // a range of strips for every processor
    o.xmp = std::string(8 << 20, ' ');
    ASSERT_TRUE(fixture::write(path, {150, 300, 3, std::vector<std::uint16_t>(150 * 300 * 3, 7)}, o).has_value());
    const std::uint64_t before = bytes_read();
    ASSERT_GT(before, 0u) << "no /proc/self/io";
    const auto image = read_rgb16(path);
    const std::uint64_t read = bytes_read() - before;
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_LE(read, std::filesystem::file_size(path));
}

}  // namespace
}  // namespace quorel::io
