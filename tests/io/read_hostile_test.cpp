// Files crafted against the pixel reader, and files replaced under it while it
// decodes: each read returns one file's pixels or an error, never a crash.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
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

// A 64 × 48 uncompressed RGB frame of `bits` per sample, its rows stored right
// after the header in strips of `stored_rows`; its directory declares
// `declared_rows` rows per strip and the strip table that `edit` leaves.
Bytes strip_table_frame(std::uint16_t bits, std::uint32_t stored_rows, std::uint32_t declared_rows,
                        const std::function<void(StripTable&)>& edit) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    const std::uint32_t row_bytes = kWidth * 3 * (bits / 8);
    const std::uint32_t ifd = 8 + row_bytes * kHeight;
    Bytes out{'I', 'I', 42, 0};
    testing::put(out, ifd, 4);
    for (std::uint32_t i = 0; i < row_bytes * kHeight; ++i) {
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
    return out;
}

TEST(ReadRgb16, RefusesStripTablesThatDoNotHoldTheRows) {
    const auto two_of_seven = [](StripTable& t) {
        t.offsets.resize(2);
        t.counts.resize(2);
    };
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint32_t stored_rows;
        std::uint32_t declared_rows;
        std::function<void(StripTable&)> edit;
        std::string message;  // empty: decodes
    };
    const Case cases[] = {
        {"whole table", 8, 7, 7, [](StripTable&) {}, ""},
        {"two entries of seven, 8 bits", 8, 7, 7, two_of_seven,
         "TIFF decoding failed: TIFFFillStrip: Invalid strip byte count 0, strip 2"},
        {"two entries of seven, 16 bits", 16, 7, 7, two_of_seven,
         "TIFF decoding failed: TIFFFillStrip: Invalid strip byte count 0, strip 2"},
        {"strips of one row declared as seven", 8, 1, 7, [](StripTable&) {},
         "TIFF decoding failed: DumpModeDecode: Not enough data for scanline 0, expected a request "
         "for at most 192 bytes, got a request for 1344 bytes"},
        {"a zero third strip", 8, 7, 7, [](StripTable& t) { t.counts[2] = 0; },
         "TIFF decoding failed: TIFFFillStrip: Invalid strip byte count 0, strip 2"},
        {"all counts zero", 8, 7, 7,
         [](StripTable& t) { std::fill(t.counts.begin(), t.counts.end(), 0); },
         "TIFF decoding failed: TIFFFillStrip: Invalid strip byte count 0, strip 0"},
        {"counts of half a strip", 8, 7, 7,
         [](StripTable& t) {
             for (auto& c : t.counts) {
                 c /= 2;
             }
         },
         "TIFF decoding failed: DumpModeDecode: Not enough data for scanline 0, expected a request "
         "for at most 672 bytes, got a request for 1344 bytes"},
        {"counts past the end of the file", 8, 7, 7,
         [](StripTable& t) { std::fill(t.counts.begin(), t.counts.end(), 0x7FFFFFFF); },
         "TIFF decoding failed: TIFFFillStrip: Too large strip byte count 2147483647, strip 0. "
         "Limiting to 17536; TIFFFillStrip: Read error at scanline 4294967295; got 9392 bytes, "
         "expected 17536"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("strips.tif");
        write_bytes(path, strip_table_frame(c.bits, c.stored_rows, c.declared_rows, c.edit));
        ASSERT_TRUE(read_header(path).has_value()) << c.name;
        const auto image = read_rgb16(path);
        if (c.message.empty()) {
            ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
            EXPECT_EQ(image->pixel(0, 0), (std::array<std::uint16_t, 3>{1 * 257, 8 * 257, 15 * 257}));
        } else {
            ASSERT_FALSE(image.has_value()) << c.name;
            EXPECT_EQ(image.error().message(), c.message) << c.name;
            EXPECT_EQ(image.error().cause(), image.error().payload()) << "libtiff's own error";
        }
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
    const std::pair<std::string, std::string> cases[] = {
        {big, "unsupported TIFF: BigTIFF files are not supported yet"},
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

// Two frames alike but for the first sample of every row.
fixture::Pixels frame_marked(std::uint16_t mark) {
    constexpr std::uint32_t kWidth = 200;
    constexpr std::uint32_t kHeight = 400;
    fixture::Pixels p{kWidth, kHeight, 3, std::vector<std::uint16_t>(std::size_t{kWidth} * kHeight * 3)};
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        p.samples[i] = static_cast<std::uint16_t>(i % (kWidth * 3) == 0 ? mark : (i * 40503u) >> 3);
    }
    return p;
}

TEST(ReadRgb16, AFrameRenamedOverWhileItDecodesComesBackWholeFromOneFile) {
    ScratchDir dir;
    fixture::Options o;
    o.compression = fixture::Compression::Deflate;
    o.predictor = true;
    o.rows_per_strip = 1;
    const fixture::Pixels a = frame_marked(1000);
    const fixture::Pixels b = frame_marked(2000);
    ASSERT_TRUE(fixture::write(dir.file("a.tif"), a, o).has_value());
    ASSERT_TRUE(fixture::write(dir.file("b.tif"), b, o).has_value());
    const std::string current = dir.file("cur.tif");
    const std::string staged = dir.file("staged.tif");
    ASSERT_EQ(::link(dir.file("a.tif").c_str(), current.c_str()), 0);

    // Saved over as editors save: a new file renamed over the old one.
    std::atomic<bool> stop{false};
    std::jthread saver([&] {
        for (int k = 0; !stop.load(); ++k) {
            const std::string from = dir.file(k % 2 == 0 ? "b.tif" : "a.tif");
            if (::link(from.c_str(), staged.c_str()) != 0 || std::rename(staged.c_str(), current.c_str()) != 0) {
                ADD_FAILURE() << "cannot save over the frame";
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int mixed = 0;
    int whole = 0;
    for (int i = 0; i < 150; ++i) {
        const auto image = read_rgb16(current);
        if (!image) {
            continue;
        }
        if (image->data() == a.samples || image->data() == b.samples) {
            ++whole;
        } else {
            ++mixed;
        }
    }
    stop = true;
    EXPECT_EQ(mixed, 0) << "of " << mixed + whole << " decoded";
    EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace quorel::io
