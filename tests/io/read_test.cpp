/*
 * Checks read_rgb16 and read_header against TIFF files built two ways: through the fixture writer
 * for real layouts, and byte by byte through the shared helpers for directories that point at
 * shared, missing, sparse or oversized data. Each case writes a file into its own ScratchDir,
 * reads it back and compares the pixels or the exact IoError kind and message. Accepted layouts
 * must decode bit-exactly to interleaved 16-bit RGB, with 8-bit samples widened by 257 and
 * channels past the third dropped. Other cases pin the limits on decoded bytes, directory values
 * and intermediate buffers, the errors for damaged or non-regular files, and behaviour under
 * concurrent calls and reused output buffers.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::io {
namespace {

using fixture::Compression;
using testing::longs;
using testing::rgb_directory;
using testing::ScratchDir;
using testing::shorts;
using testing::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// Samples that differ from pixel to pixel and channel to channel, so that a
// swapped channel, row or byte shows.
fixture::Pixels pattern(std::uint32_t w, std::uint32_t h, std::uint16_t channels) {
    // Samples are interleaved pixel by pixel, channel after channel, w * h * channels in all; the
    // size_t operand keeps the product from wrapping in 32 bits.
    fixture::Pixels p{w, h, channels, std::vector<std::uint16_t>(std::size_t{w} * h * channels)};
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        // Each sample is its index times a constant, shifted right by 11 and cut to its low 16
        // bits. The same index always gives the same value, which lets expected_rgb16 recompute
        // the source from the Pixels alone.
        p.samples[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 11);
    }
    return p;
}

// What read_rgb16 must return for pixels stored at `bits` per sample.
std::vector<std::uint16_t> expected_rgb16(const fixture::Pixels& p, std::uint16_t bits) {
    std::vector<std::uint16_t> out;
    // Steps one pixel at a time and keeps only its first three channels, so alpha and extra
    // samples are left out, as read_rgb16 must drop them.
    for (std::size_t i = 0; i < p.samples.size(); i += p.channels) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint16_t v = p.samples[i + c];
            // At 8 bits only the low byte of each sample is kept and multiplied by 257, so 0x80
            // becomes 0x8080 and 0xFF becomes 0xFFFF; 16-bit samples pass through unchanged.
            out.push_back(bits == 8 ? static_cast<std::uint16_t>((v & 0xFF) * 257) : v);
        }
    }
    return out;
}

TEST(ReadRgb16, DecodesEveryAcceptedLayoutBitExactly) {
    // A tile of 0 means strips of 7 rows; any other value means square tiles of that side.
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::uint16_t channels;
        bool big_endian;
        std::uint32_t tile;
        Compression compression;
        bool predictor;
    };
    const Case cases[] = {
        {"RGB 16 raw strips", 16, 3, false, 0, Compression::None, false},
        {"RGB 16 big-endian raw", 16, 3, true, 0, Compression::None, false},
        {"RGB 8 raw", 8, 3, false, 0, Compression::None, false},
        {"RGB 16 LZW", 16, 3, false, 0, Compression::Lzw, false},
        {"RGB 16 LZW predictor big-endian", 16, 3, true, 0, Compression::Lzw, true},
        {"RGB 8 Deflate predictor", 8, 3, false, 0, Compression::Deflate, true},
        {"RGB 16 Deflate predictor", 16, 3, false, 0, Compression::Deflate, true},
        {"RGB 16 Deflate predictor big-endian", 16, 3, true, 0, Compression::Deflate, true},
        {"RGB 16 Deflate big-endian", 16, 3, true, 0, Compression::Deflate, false},
        {"RGB 16 PackBits", 16, 3, false, 0, Compression::PackBits, false},
        {"RGB 16 tiles", 16, 3, false, 16, Compression::None, false},
        {"RGB 8 tiles Deflate big-endian", 8, 3, true, 16, Compression::Deflate, true},
        {"RGB 16 tiles Deflate predictor big-endian", 16, 3, true, 16, Compression::Deflate, true},
        {"RGBA 16", 16, 4, false, 0, Compression::None, false},
        {"RGBA 8 LZW", 8, 4, true, 0, Compression::Lzw, false},
        {"RGBA 16 tiles", 16, 4, false, 32, Compression::PackBits, false},
        {"RGB and two extra samples", 16, 5, false, 0, Compression::Deflate, false},
        {"RGBA 16 Deflate predictor", 16, 4, false, 0, Compression::Deflate, true},
        {"RGBA 8 tiles Deflate predictor big-endian", 8, 4, true, 16, Compression::Deflate, true},
        {"RGB and two extra samples, Deflate predictor", 16, 5, true, 0, Compression::Deflate, true},
    };
    // Each case gets a fresh ScratchDir, so no file from an earlier case is left to be read.
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("f.tif");
        fixture::Options o;
        o.bits = c.bits;
        o.big_endian = c.big_endian;
        o.tile_size = c.tile;
        // With 29 rows and 7 rows a strip the file holds four full strips and a last strip of a
        // single row, so a short final strip is decoded too.
        o.rows_per_strip = c.tile == 0 ? 7 : 0;
        o.compression = c.compression;
        o.predictor = c.predictor;
        // 37 × 29 is not a multiple of 16 or 32, so tiled cases have partial tiles at the right
        // and bottom: 16-pixel tiles make a 3 × 2 grid, 32-pixel tiles a 2 × 1 grid.
        const fixture::Pixels p = pattern(37, 29, c.channels);
        ASSERT_TRUE(fixture::write(path, p, o).has_value()) << c.name;
        const auto image = read_rgb16(path);
        // What follows << is only evaluated when the assertion fails, so error() is called only on
        // a result that holds one.
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
        EXPECT_EQ(image->width(), 37u) << c.name;
        EXPECT_EQ(image->height(), 29u) << c.name;
        // Comparing the whole vector checks channel order, row order and byte order at once, since
        // neighbouring samples of the pattern differ.
        EXPECT_EQ(image->data(), expected_rgb16(p, c.bits)) << c.name;
    }
}

TEST(ReadRgb16, WidensEightBitSamplesBy257) {
    ScratchDir dir;
    const std::string path = dir.file("w.tif");
    fixture::Options o;
    o.bits = 8;
    // A 2 × 1 image with samples 0, 1, 128, 255, 254, 127; each must come back times 257, so 255
    // gives 65535 and 127 gives 32639.
    ASSERT_TRUE(fixture::write(path, {2, 1, 3, {0, 1, 128, 255, 254, 127}}, o).has_value());
    const auto image = read_rgb16(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->data(), (std::vector<std::uint16_t>{0, 257, 32896, 65535, 65278, 32639}));
}

TEST(ReadRgb16, DecodesJpegCompressedRgbClosely) {
    ScratchDir dir;
    const std::string path = dir.file("j.tif");
    fixture::Options o;
    o.bits = 8;
    o.compression = Compression::Jpeg;
    o.rows_per_strip = 16;
    // A smooth gradient: red rises by 4 a column, green by 6 a row and blue stays 100, so lossy
    // coding keeps every sample near its source; 32 rows at 16 rows a strip make two strips.
    fixture::Pixels p{48, 32, 3, {}};
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 48; ++x) {
            p.samples.insert(p.samples.end(), {static_cast<std::uint16_t>(x * 4), static_cast<std::uint16_t>(y * 6),
                                               static_cast<std::uint16_t>(100)});
        }
    }
    ASSERT_TRUE(fixture::write(path, p, o).has_value());
    const auto image = read_rgb16(path);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    ASSERT_EQ(image->data().size(), p.samples.size());
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        // Each decoded sample is scaled back to 8 bits by dividing by 257 and may differ from its
        // source by at most 8 levels.
        EXPECT_NEAR(image->data()[i] / 257.0, p.samples[i], 8.0) << i;
    }
}

TEST(ReadRgb16, RefusesOtherColourAndSampleTypes) {
    using fixture::Colour;
    using fixture::SampleFormat;
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint16_t bits;
        Colour colour;
        SampleFormat format;
        bool planar;
        IoErrorKind kind;
        std::string message;
    };
    // Each case pins the exact message; only the planar case differs in kind, failing as a TIFF
    // decoding error rather than as Unsupported.
    const Case cases[] = {
        {"grey", 1, 8, Colour::Grey, SampleFormat::Unsigned, false, IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format grey 8; Quorel reads 8- and 16-bit RGB"},
        {"grey with alpha", 2, 16, Colour::Grey, SampleFormat::Unsigned, false, IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format grey with alpha 16; Quorel reads 8- and 16-bit RGB"},
        {"palette", 1, 8, Colour::Palette, SampleFormat::Unsigned, false, IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format palette 8; Quorel reads 8- and 16-bit RGB"},
        {"RGB 32", 3, 32, Colour::Rgb, SampleFormat::Unsigned, false, IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format RGB 32; Quorel reads 8- and 16-bit RGB"},
        {"float RGB 32", 3, 32, Colour::Rgb, SampleFormat::Float, false, IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format RGB 32; Quorel reads 8- and 16-bit RGB"},
        {"RGBA 32 with two extra", 5, 32, Colour::Rgb, SampleFormat::Unsigned, false,
         IoErrorKind::Unsupported,
         "unsupported TIFF: pixel format multi-band 32 × 5; Quorel reads 8- and 16-bit RGB"},
        {"signed 16", 3, 16, Colour::Rgb, SampleFormat::Signed, false, IoErrorKind::Unsupported,
         "unsupported TIFF: unexpected sample type"},
        {"signed 8", 3, 8, Colour::Rgb, SampleFormat::Signed, false, IoErrorKind::Unsupported,
         "unsupported TIFF: unexpected sample type"},
        {"planar", 3, 16, Colour::Rgb, SampleFormat::Unsigned, true, IoErrorKind::Tiff,
         "TIFF decoding failed: separate colour planes cannot be decoded"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("r.tif");
        fixture::Options o;
        o.bits = c.bits;
        o.colour = c.colour;
        o.format = c.format;
        o.planar = c.planar;
        // 6 × 4 pixels whose samples are all 3; their values never matter, since every case must
        // be refused.
        const fixture::Pixels p{6, 4, c.channels, std::vector<std::uint16_t>(6 * 4 * c.channels, 3)};
        ASSERT_TRUE(fixture::write(path, p, o).has_value()) << c.name;
        const auto image = read_rgb16(path);
        ASSERT_FALSE(image.has_value()) << c.name;
        EXPECT_EQ(image.error().kind(), c.kind) << c.name;
        EXPECT_EQ(image.error().message(), c.message) << c.name;
    }
}

// A w × h RGB file of `bits` per sample whose strips of one row each all point
// at the same single stored row: a large image, or many strips, in a small file.
Bytes shared_row_tiff(std::uint32_t w, std::uint32_t h, std::uint16_t bits) {
    // Bytes of one stored row: w pixels of three samples of bits / 8 bytes each, so 8256 pixels at
    // 16 bits take 49536 bytes.
    const std::uint32_t row_bytes = w * 3 * (bits / 8);
    // The row starts right after the 8-byte header, and the directory follows the row.
    const std::uint32_t data_offset = 8;
    Directory d = rgb_directory(w, h, bits);
    // Compression 1, uncompressed, so the bytes at data_offset are the row's samples as they
    // stand.
    d.set(shorts(259, {1}));
    // All h strip offsets point at the same row, with one row per strip and the same byte count
    // for each, so the file stays one row long whatever h is.
    d.set(longs(273, std::vector<std::uint32_t>(h, data_offset)));
    d.set(longs(278, {1}));
    d.set(longs(279, std::vector<std::uint32_t>(h, row_bytes)));
    const std::uint32_t ifd = data_offset + row_bytes;
    // Little-endian header: byte order, 42, then the directory's offset written as four bytes by
    // put.
    Bytes out{'I', 'I', 42, 0};
    testing::put(out, ifd, 4);
    // The byte at index i of the row holds i % 251, so at 8 bits pixel 1 of any row is 3, 4, 5.
    for (std::uint32_t i = 0; i < row_bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(i % 251));
    }
    const Bytes encoded = d.encode(ifd, 0);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

TEST(ReadRgb16, RefusesImagesAboveTheDecodedSizeLimitBeforeDecoding) {
    ScratchDir dir;
    const std::string big = dir.file("16bit.tif");
    // 8256 × 5504 pixels of 16-bit RGB need 8256 × 5504 × 6 = 272646144 decoded bytes, just above
    // 268435456; the 8-bit file of the same size needs half, 136323072, and must decode.
    write_bytes(big, shared_row_tiff(8256, 5504, 16));
    const auto refused = read_rgb16(big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::Tiff);
    EXPECT_EQ(refused.error().message(),
              "TIFF decoding failed: the image needs 272646144 bytes decoded, above the limit of "
              "268435456 bytes (256 MiB)");

    const std::string small = dir.file("8bit.tif");
    write_bytes(small, shared_row_tiff(8256, 5504, 8));
    const auto decoded = read_rgb16(small);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->width(), 8256u);
    EXPECT_EQ(decoded->height(), 5504u);
    // Pixel 1 holds row bytes 3, 4 and 5, each widened by 257; row 5503 reads the same stored row
    // as every other row.
    EXPECT_EQ(decoded->pixel(1, 5503), (std::array<std::uint16_t, 3>{3 * 257, 4 * 257, 5 * 257}));
}

TEST(ReadRgb16, RefusesStripOffsetsAboveTheDirectoryValueLimit) {
    // 262144 LONG offsets fill exactly 1 MiB.
    const std::pair<std::uint32_t, bool> cases[] = {{262144, true}, {262145, false}};
    // The case one strip above the limit adds 4 bytes, 1048580 in all, and its message must carry
    // both the strip count and that byte count.
    for (const auto& [strips, decodes] : cases) {
        ScratchDir dir;
        const std::string path = dir.file("strips.tif");
        write_bytes(path, shared_row_tiff(1, strips, 8));
        const auto image = read_rgb16(path);
        EXPECT_EQ(image.has_value(), decodes) << strips;
        if (!decodes) {
            EXPECT_EQ(image.error().message(),
                      "TIFF decoding failed: 262145 strip or tile offsets take 1048580 bytes, above "
                      "the directory value limit of 1048576 bytes (1 MiB)");
        }
    }
}

TEST(ReadRgb16, RefusesTilesAboveTheIntermediateBufferLimitBeforeAllocating) {
    // A 16 × 16 image in one tile of the given side; 16-bit RGB takes 6 bytes a pixel.
    struct Case {
        std::uint32_t tile;
        std::string message;
    };
    // 16384² × 6 = 1610612736 and 20000² × 6 = 2400000000 bytes, each far above 134217728.
    const Case cases[] = {
        {16384,
         "TIFF decoding failed: a tile of 16384x16384 pixels needs a buffer of 1610612736 bytes, "
         "above the limit of 134217728 bytes (128 MiB)"},
        {20000,
         "TIFF decoding failed: a tile of 20000x20000 pixels needs a buffer of 2400000000 bytes, "
         "above the limit of 134217728 bytes (128 MiB)"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("tile.tif");
        ASSERT_TRUE(fixture::write_declared_tiles(path, 16, 16, c.tile).has_value());
        // read_header accepts these files, so the refusal must come from the pixel reader's tile
        // check.
        ASSERT_TRUE(read_header(path).has_value());
        const auto image = read_rgb16(path);
        ASSERT_FALSE(image.has_value()) << c.tile;
        EXPECT_EQ(image.error().kind(), IoErrorKind::Tiff) << c.tile;
        EXPECT_EQ(image.error().message(), c.message);
    }
    // Within the limit the tile is decoded, and its empty stream is what fails.
    ScratchDir dir;
    const std::string path = dir.file("small.tif");
    ASSERT_TRUE(fixture::write_declared_tiles(path, 16, 16, 16).has_value());
    const auto image = read_rgb16(path);
    ASSERT_FALSE(image.has_value());
    // The payload must not mention a tile size, showing that a 16-pixel tile passes the buffer
    // check and fails only on its data.
    EXPECT_EQ(image.error().payload().find("a tile of"), std::string::npos) << image.error().message();
}

// Every decoding task holds a tile beside what libtiff reads of the tile's
// stream. The tasks' own buffers, tiles and inflater windows, stay within
// 128 MiB together, and what would pass it is refused before it is read. A
// stream is bytes the file holds: one that passes the limit beside its tile,
// or alone, as a frame in one large strip does, is decoded by one task.
TEST(ReadRgb16, HoldsTheBuffersOfAllDecodingTasksToTheIntermediateLimit) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        std::uint16_t channels;  // 16-bit samples
        std::uint16_t compression;
        std::uint32_t tile;     // 0: one strip
        std::uint32_t stream;   // bytes of zeros, the file's
        std::string message;    // empty: decodes to zeros
    };
    // The second case's tile is 4096² × 6 = 100663296 bytes and its stream as many again, yet it
    // decodes. The third case decodes 4096 × 2800 × 6 = 68812800 bytes from a stream twice that,
    // 137625600. The last case's tile of four 16-bit samples is 4096² × 8 = 134217728 bytes,
    // exactly the limit, and the window's 65536 bytes push it to 134283264.
    const Case cases[] = {
        {"a tile and its stream within the limit", 16, 16, 3, 1, 1024, 1024 * 1024 * 6, ""},
        {"a tile and its stream above the limit together", 16, 16, 3, 1, 4096, 4096 * 4096 * 6, ""},
        // PackBits codes a zero byte as the pair 0, 0.
        {"a PackBits strip whose stream alone is above the limit", 4096, 2800, 3, 32773, 0,
         2 * 4096 * 2800 * 6, ""},
        {"a tile at the limit beside the inflater's window", 16, 16, 4, 8, 4096, 1024,
         "TIFF decoding failed: decoding a tile needs 134283264 bytes of buffers, above the limit of "
         "134217728 bytes (128 MiB)"},
    };
    constexpr std::uint32_t kAt = 4096;  // the stream, past the directory
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("frame.tif");
        // rgb_directory starts from 16-bit RGB; each case then sets bits, compression and samples
        // per pixel to match its channels.
        Directory d = rgb_directory(c.width, c.height);
        d.set(shorts(258, std::vector<std::uint16_t>(c.channels, 16)));
        // Compression codes are the TIFF values: 1 none, 8 Deflate, 32773 PackBits.
        d.set(shorts(259, {c.compression}));
        d.set(shorts(277, {c.channels}));
        // A fourth channel is declared as unassociated alpha, extra-sample value 2, which
        // read_rgb16 accepts and drops.
        if (c.channels == 4) {
            d.set(shorts(338, {2}));
        }
        // One tile of side c.tile covers the whole 16 × 16 image; its stream starts at kAt and is
        // c.stream bytes long.
        if (c.tile != 0) {
            d.set(longs(322, {c.tile}));
            d.set(longs(323, {c.tile}));
            d.set(longs(324, {kAt}));
            d.set(longs(325, {c.stream}));
        } else {
            // Otherwise one strip holding every row carries the stream.
            d.set(longs(273, {kAt}));
            d.set(longs(278, {c.height}));
            d.set(longs(279, {c.stream}));
        }
        write_bytes(path, testing::tiff_with(d));
        // Growing the file to kAt + stream bytes adds zeros without writing them, so the stream is
        // present in full however large it is.
        std::filesystem::resize_file(path, std::uint64_t{kAt} + c.stream);
        const auto image = read_rgb16(path);
        if (c.message.empty()) {
            ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
            // Only the image's own pixels come back, three zero samples each, whatever the size of
            // the tile that held them.
            EXPECT_EQ(image->data(), std::vector<std::uint16_t>(std::size_t{c.width} * c.height * 3, 0)) << c.name;
        } else {
            ASSERT_FALSE(image.has_value()) << c.name;
            EXPECT_EQ(image.error().message(), c.message) << c.name;
        }
    }
}

// A 16 × 16 16-bit RGB frame in one uncompressed strip, whose directory also
// declares `extra` values (tag, bytes), each pointing past the pixels into a
// region the caller leaves sparse by growing the file to `length` bytes.
std::string frame_declaring(ScratchDir& dir, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& extra,
                            std::uint64_t length) {
    // Nine fixed entries describe the frame; the extras are appended after them and counted in the
    // directory's entry count.
    constexpr std::uint32_t kEntries = 9;
    const auto count = static_cast<std::uint32_t>(kEntries + extra.size());
    // Header 8 bytes, entry count 2, 12 bytes per entry and the 4-byte next-directory offset: with
    // no extras bits_at is 8 + 2 + 108 + 4 = 122 and pixels_at is 128.
    const std::uint32_t bits_at = 8 + 2 + 12 * count + 4;
    // BitsPerSample's three shorts take 6 bytes, more than the 4-byte field holds, so they are
    // stored out of line and the pixels follow them.
    const std::uint32_t pixels_at = bits_at + 6;
    const std::uint32_t strip_bytes = 16 * 16 * 6;
    // Offsets are written as their two low bytes only, which holds while they stay below 65536, as
    // bits_at and pixels_at do here.
    std::vector<testing::RawEntry> entries = {
        {256, 4, 1, {16}},
        {257, 4, 1, {16}},
        {258, 3, 3, {static_cast<std::uint8_t>(bits_at), static_cast<std::uint8_t>(bits_at >> 8)}},
        {259, 3, 1, {1}},
        {262, 3, 1, {2}},
        {273, 4, 1, {static_cast<std::uint8_t>(pixels_at), static_cast<std::uint8_t>(pixels_at >> 8)}},
        {277, 3, 1, {3}},
        {278, 4, 1, {16}},
        {279, 4, 1, {static_cast<std::uint8_t>(strip_bytes), static_cast<std::uint8_t>(strip_bytes >> 8)}},
    };
    // Extra values are laid out one after another from 1 MiB on, well past the 1536 pixel bytes;
    // type 7 makes each count a number of bytes.
    std::uint32_t at = 1 << 20;  // past the pixels
    for (const auto& [tag, bytes] : extra) {
        Bytes field;
        testing::put(field, at, 4);
        entries.push_back({tag, 7, bytes, field});
        at += bytes;
    }
    Bytes tail;
    testing::put(tail, 16, 2);
    testing::put(tail, 16, 2);
    testing::put(tail, 16, 2);
    // The tail holds the three 16-bit values of BitsPerSample at bits_at, then 1536 pixel bytes of
    // 0x5A, so every decoded sample is 0x5A5A.
    tail.resize(tail.size() + strip_bytes, 0x5A);
    const std::string path = dir.file("frame.tif");
    write_bytes(path, testing::raw_tiff(false, count, entries, tail));
    // The extras' values are never written and read as zeros once the file is grown to length.
    std::filesystem::resize_file(path, length);
    return path;
}

// libtiff is shown the tags that describe the pixels and loads their values:
// those are held to its limit. The others, a layered save's ImageSourceData
// among them, it never reads; they count only towards the directory's limit.
TEST(ReadRgb16, HoldsEveryValueTheLibraryLoadsToItsLimitButNoneItIsNotShown) {
    constexpr std::uint32_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> extra;
        std::string message;  // empty: decodes
    };
    // The last case's values are 2 × 40 MiB plus the 6 bytes of BitsPerSample, 83886086 in all,
    // above the 64 MiB limit on the directory's values together.
    const Case cases[] = {
        {"JPEG tables of 1 MiB", {{347, kMiB}}, ""},
        {"JPEG tables of 1 MiB and a byte", {{347, kMiB + 1}},
         "TIFF decoding failed: tag 347 holds 1048577 bytes, above the directory value limit of "
         "1048576 bytes (1 MiB)"},
        {"ImageSourceData of 3 MiB", {{37724, 3 * kMiB}}, ""},
        {"ICC profile, XMP, Photoshop resources and a private tag of 8 MiB each",
         {{700, 8 * kMiB}, {34377, 8 * kMiB}, {34675, 8 * kMiB}, {65000, 8 * kMiB}}, ""},
        {"colour profiles of 40 MiB twice", {{34675, 40 * kMiB}, {34675, 40 * kMiB}},
         "TIFF decoding failed: the directory's values take 83886086 bytes, above the limit of "
         "67108864 bytes (64 MiB) together"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // A 2 GiB file holds every declared value, so no case fails because a value runs past the
        // end of the file.
        const std::string path = frame_declaring(dir, c.extra, std::uint64_t{2} << 30);
        const auto image = read_rgb16(path);
        if (c.message.empty()) {
            ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
            // The last pixel, (15, 15), shows the frame decoded in full beside its extras.
            EXPECT_EQ(image->pixel(15, 15), (std::array<std::uint16_t, 3>{0x5A5A, 0x5A5A, 0x5A5A}));
        } else {
            ASSERT_FALSE(image.has_value()) << c.name;
            EXPECT_EQ(image.error().message(), c.message) << c.name;
        }
    }
}

TEST(ReadRgb16, DamagedFilesFailWithAnError) {
    ::testing::internal::CaptureStderr();
    ScratchDir dir;
    const std::string whole = dir.file("whole.tif");
    fixture::Options o;
    o.compression = Compression::Lzw;
    o.rows_per_strip = 4;
    ASSERT_TRUE(fixture::write(whole, pattern(40, 30, 3), o).has_value());
    // bytes holds the whole LZW file; each cut keeps only its first keep bytes.
    const Bytes bytes = testing::read_bytes(whole);

    // libtiff writes the directory after the pixels: every cut loses it. The
    // pixel reader reads the start, the directory table and the values of the
    // pixel tags itself before libtiff does, and refuses a cut into any of
    // them with the header reader's error.
    const std::size_t cuts[] = {0, 7, 8, bytes.size() / 2, bytes.size() - 20, bytes.size() - 1};
    // Cuts: an empty file, inside the 8-byte header, just after it, half way, and near the end.
    for (const std::size_t keep : cuts) {
        const std::string cut = dir.file("cut.tif");
        write_bytes(cut, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
        const auto header = read_header(cut);
        ASSERT_FALSE(header.has_value()) << keep;
        const auto image = read_rgb16(cut);
        ASSERT_FALSE(image.has_value()) << keep;
        // read_rgb16 must fail with exactly the error read_header gives for the same cut file.
        EXPECT_EQ(image.error(), header.error()) << keep << ": " << image.error().message();
    }

    // A directory whose strip lies beyond the end of the file.
    Directory d = rgb_directory(4, 4);
    // A 4 × 4 16-bit RGB strip of 96 bytes placed at offset 100000, past the file's end.
    d.set(longs(273, {100000}));
    d.set(longs(278, {4}));
    d.set(longs(279, {96}));
    const std::string missing = dir.file("missing-strip.tif");
    write_bytes(missing, testing::tiff_with(d));
    const auto image = read_rgb16(missing);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), IoErrorKind::Tiff);
    EXPECT_FALSE(image.error().payload().empty());

    const auto absent = read_rgb16(dir.file("absent.tif"));
    ASSERT_FALSE(absent.has_value());
    // A missing file must fail with the system's message for the failed open.
    EXPECT_EQ(absent.error().message(), "No such file or directory");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "libtiff's messages are never printed";
}

TEST(ReadFrame, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe.tif");
    // mkfifo makes a named pipe, whose open for reading waits for a writer; /dev/null is a
    // character device.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.tif");
    std::filesystem::create_directory(folder);
    for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
        // The reads run on another thread, so a reader stuck on the pipe shows as a timeout
        // instead of hanging; a success on either call is turned into an error that cannot match
        // the expected one.
        auto reads = std::async(std::launch::async, [&] {
            const auto header = read_header(path);
            const auto pixels = read_rgb16(path);
            return std::pair{header ? IoError::io("read") : header.error(),
                             pixels ? IoError::io("decoded") : pixels.error()};
        });
        if (reads.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Lets a reader stuck in open() see a writer come and go, so the test ends.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << path << " blocked";
            continue;
        }
        // Both readers must refuse each path with the same error, whatever kind of non-regular
        // file it is.
        const auto [header, pixels] = reads.get();
        EXPECT_EQ(header, IoError::io("not a regular file")) << path << ": " << header.message();
        EXPECT_EQ(pixels, IoError::io("not a regular file")) << path << ": " << pixels.message();
    }
}

TEST(ReadRgb16, ConcurrentCallsKeepTheirOwnPixelsAndMessages) {
    ScratchDir dir;
    const std::string good = dir.file("good.tif");
    fixture::Options o;
    o.compression = Compression::Deflate;
    o.predictor = true;
    const fixture::Pixels p = pattern(64, 48, 3);
    ASSERT_TRUE(fixture::write(good, p, o).has_value());
    Directory d = rgb_directory(4, 4);
    d.set(longs(273, {100000}));
    d.set(longs(278, {4}));
    d.set(longs(279, {96}));
    const std::string bad = dir.file("bad.tif");
    write_bytes(bad, testing::tiff_with(d));
    // The bad file's message is read once up front; every thread must reproduce it exactly,
    // showing that messages do not pass between concurrent calls.
    const std::string bad_message = read_rgb16(bad).error().message();
    const std::vector<std::uint16_t> expected = expected_rgb16(p, 16);

    constexpr int kThreads = 8;
    // Each thread counts into its own element, so the counts need no lock.
    std::vector<int> failures(kThreads, 0);
    {
        // jthreads join when the block ends, so every thread has finished before failures is
        // checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    const auto image = read_rgb16(good);
                    const auto refused = read_rgb16(bad);
                    // A round fails if the good file errs or decodes differently, or the bad file
                    // decodes or gives another message.
                    if (!image || image->data() != expected || refused ||
                        refused.error().message() != bad_message) {
                        ++failures[t];
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// A frame stored as make_stack stores it (Deflate with predictor, one row per
// strip), tall enough that every processor decodes several ranges of strips.
fixture::Options one_row_strips(std::uint16_t bits) {
    fixture::Options o;
    o.bits = bits;
    o.compression = Compression::Deflate;
    o.predictor = true;
    // One row per strip gives 300 strips for a 300-row frame and 400 for a 400-row one.
    o.rows_per_strip = 1;
    return o;
}

TEST(ReadRgb16, DecodesIntoAGivenBufferWhateverItHeld) {
    struct Case {
        std::uint16_t bits;
        std::size_t storage;  // samples in the buffer handed over, all 0xABCD
    };
    const fixture::Pixels p = pattern(150, 300, 3);
    const std::size_t exact = p.samples.size();
    // Buffers empty, half, exactly and more than the needed size at 16 bits, and at 8 bits the
    // full size and a third of it.
    const Case cases[] = {{16, 0}, {16, exact / 2}, {16, exact}, {16, exact + 1000},
                          {8, exact}, {8, exact / 3}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("f.tif");
        ASSERT_TRUE(fixture::write(path, p, one_row_strips(c.bits)).has_value());
        // The buffer handed over holds 0xABCD everywhere, so any sample left unwritten, or any
        // leftover past the image, would show in the comparison.
        const auto image = read_rgb16(path, std::vector<std::uint16_t>(c.storage, 0xABCD));
        ASSERT_TRUE(image.has_value()) << c.bits << "/" << c.storage << ": " << image.error().message();
        EXPECT_EQ(image->data(), expected_rgb16(p, c.bits)) << c.bits << "/" << c.storage;
    }
}

TEST(ReadRgb16, ReportsTheFirstBrokenStripWhicheverRangeFailsFirst) {
    ScratchDir dir;
    const std::string whole = dir.file("whole.tif");
    ASSERT_TRUE(fixture::write(whole, pattern(64, 400, 3), one_row_strips(16)).has_value());
    const auto header = read_header(whole);
    ASSERT_TRUE(header.has_value());
    // Strip offsets come from tag 273 of the header's main directory, one per row of the 400-row
    // frame.
    const auto offsets = header->directories.main.find(273)->as_u32_vec();
    ASSERT_TRUE(offsets.has_value());
    const Bytes bytes = testing::read_bytes(whole);
    // Strips whose compressed bytes are overwritten, so their decoding fails.
    const auto broken = [&](std::initializer_list<std::uint32_t> strips) {
        Bytes b = bytes;
        for (const std::uint32_t s : strips) {
            // The first 8 bytes of each chosen strip are overwritten with 0xFF.
            std::fill_n(b.begin() + (*offsets)[s], 8, std::uint8_t{0xFF});
        }
        const std::string path = dir.file("broken.tif");
        write_bytes(path, b);
        const auto image = read_rgb16(path);
        EXPECT_FALSE(image.has_value());
        // An unexpected success gives an empty string, which then fails the checks below.
        return image ? std::string() : image.error().payload();
    };
    const std::string early = broken({30});
    const std::string late = broken({370});
    ASSERT_FALSE(early.empty());
    ASSERT_NE(early, late) << "the message tells the strips apart";
    // Repeated because ranges of strips decode in parallel and may finish in any order; strip 30
    // must be the one reported each time, even when listed after 370 or beside 31 and 200.
    for (int run = 0; run < 10; ++run) {
        EXPECT_EQ(broken({30, 370}), early) << run;
        EXPECT_EQ(broken({370, 30, 31, 200}), early) << run;
    }
}

TEST(ReadRgb16, RefusesAnImageWithoutPixels) {
    // read_header lets a zero size through; the decoder must not.
    for (const auto& [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
        ScratchDir dir;
        // A 0 × 4 or 4 × 0 RGB directory with one strip at offset 8 of 0 bytes.
        Directory d = rgb_directory(w, h);
        d.set(longs(273, {8}));
        d.set(longs(278, {4}));
        d.set(longs(279, {0}));
        const std::string path = dir.file("empty.tif");
        write_bytes(path, testing::tiff_with(d));
        ASSERT_TRUE(read_header(path).has_value());
        const auto image = read_rgb16(path);
        ASSERT_FALSE(image.has_value()) << w << "x" << h;
        EXPECT_EQ(image.error().kind(), IoErrorKind::Tiff) << image.error().message();
    }
}

TEST(ReadRgb16, ReadsEveryFrameOfTheRealStacks) {
    const std::filesystem::path root = QUOREL_REAL_STACKS;
    // The case is skipped where the folder of real stacks is absent.
    if (!std::filesystem::is_directory(root)) {
        GTEST_SKIP() << "no real stacks at " << root;
    }
    std::size_t frames = 0;
    for (const auto& stack : std::filesystem::directory_iterator(root)) {
        // Each subfolder except licenses is a stack; only its .tif and .tiff files are read.
        if (!stack.is_directory() || stack.path().filename() == "licenses") {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(stack)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".tif" && ext != ".tiff") {
                continue;
            }
            const std::string path = entry.path().string();
            const auto header = read_header(path);
            ASSERT_TRUE(header.has_value()) << path << ": " << header.error().message();
            // Every real frame is expected to store 8 bits per sample.
            EXPECT_EQ(header->bits_per_sample, 8) << path;
            const auto image = read_rgb16(path);
            ASSERT_TRUE(image.has_value()) << path << ": " << image.error().message();
            EXPECT_EQ(image->width(), header->width) << path;
            EXPECT_EQ(image->height(), header->height) << path;
            ++frames;
        }
    }
    // At least one frame must have been read, so a folder holding no stacks fails.
    EXPECT_GT(frames, 0u);
}

}  // namespace
}  // namespace quorel::io
