// Writes the fuzzer's starting corpus into the folder given as argument:
// fixtures of every accepted layout and of the refused kinds, with metadata,
// with strips or tiles enough for several decoding ranges; strip tables and
// streams that the decoder repairs or takes as they come (a short strip
// table, a single strip counting half its rows, Deflate streams holding more
// rows than their strip) and a directory laid over the header; a file
// declaring a huge tile and one whose sizes wrap around.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/tiff_fixture/tiff_fixture.hpp"

using namespace quorel::fixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t get_le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n; i-- > 0;) {
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    }
    return v;
}

void set_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A little-endian file written with `o` and then edited as bytes: `edit` gets
// the file and the offset of its first directory's entry for each tag.
template <class Edit>
bool write_edited(const std::string& path, const Pixels& p, const Options& o, Edit edit) {
    if (!write(path, p, o)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::uint32_t ifd = get_le(b, 4, 4);
    const auto entry = [&](std::uint16_t tag) -> std::size_t {
        for (std::uint32_t i = 0; i < get_le(b, ifd, 2); ++i) {
            if (get_le(b, ifd + 2 + 12 * i, 2) == tag) {
                return ifd + 2 + 12 * i;
            }
        }
        return 0;
    };
    edit(b, entry);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    auto pixels = [](std::uint16_t channels) {
        Pixels p{9, 7, channels, std::vector<std::uint16_t>(9 * 7 * channels)};
        for (std::size_t i = 0; i < p.samples.size(); ++i) {
            p.samples[i] = static_cast<std::uint16_t>(i * 40503u);
        }
        return p;
    };
    struct Seed {
        const char* name;
        std::uint16_t channels;
        Options options;
    };
    Options meta;
    meta.big_endian = true;
    meta.xmp = xmp_focus_distance(147, 100);
    meta.icc = std::vector<std::uint8_t>(64, 3);
    meta.make = "Maker";
    meta.exif = {Field::rational(kSubjectDistance, 3, 2), Field::ascii(kDateTimeOriginal, "2024:05:01 10:00:00"),
                 Field::ascii(kSubSecTimeOriginal, "12")};
    meta.gps = {Field::rational(2, 51, 1)};
    std::vector<Seed> seeds = {{"meta", 3, meta}};
    auto add = [&](const char* name, std::uint16_t channels, auto edit) {
        Options o;
        edit(o);
        seeds.push_back({name, channels, o});
    };
    add("rgb16", 3, [](Options&) {});
    // Strips of one row and tiles smaller than the image: several ranges,
    // each decoded on a handle of its own.
    add("rgb16-row-strips", 3, [](Options& o) { o.rows_per_strip = 1; });
    add("rgb16-deflate-pred-row-strips", 3, [](Options& o) { o.compression = Compression::Deflate; o.predictor = true; o.rows_per_strip = 1; });
    add("rgba8-packbits-row-strips", 4, [](Options& o) { o.bits = 8; o.compression = Compression::PackBits; o.rows_per_strip = 2; });
    add("rgb8-lzw-pred", 3, [](Options& o) { o.bits = 8; o.compression = Compression::Lzw; o.predictor = true; });
    add("rgb16-deflate-tiles", 3, [](Options& o) { o.compression = Compression::Deflate; o.tile_size = 16; });
    add("rgba8-packbits", 4, [](Options& o) { o.bits = 8; o.compression = Compression::PackBits; });
    add("rgb8-jpeg", 3, [](Options& o) { o.bits = 8; o.compression = Compression::Jpeg; o.rows_per_strip = 8; });
    add("grey8", 1, [](Options& o) { o.bits = 8; o.colour = Colour::Grey; });
    add("palette8", 1, [](Options& o) { o.bits = 8; o.colour = Colour::Palette; });
    add("planar16", 3, [](Options& o) { o.planar = true; });
    add("float32", 3, [](Options& o) { o.bits = 32; o.format = SampleFormat::Float; });
    add("signed16", 3, [](Options& o) { o.format = SampleFormat::Signed; });
    for (const Seed& s : seeds) {
        const auto written = write(dir + "/" + s.name + ".tif", pixels(s.channels), s.options);
        if (!written) {
            std::fprintf(stderr, "%s: %s\n", s.name, written.error().c_str());
            return 1;
        }
    }
    // Strip tables and streams that the decoder repairs or takes as they
    // come: a table shorter than the strips, a single uncompressed strip
    // counting half its rows, Deflate streams holding more rows than their
    // strip, and a directory laid over the header.
    Options raw_rows;
    raw_rows.rows_per_strip = 2;
    Options one_strip;
    Options deflate;
    deflate.compression = Compression::Deflate;
    const bool edited =
        write_edited(dir + "/short-strip-table.tif", pixels(3), raw_rows,
                     [](Bytes& b, auto entry) { set_le(b, entry(273) + 4, 2, 4); }) &&
        write_edited(dir + "/strip-counting-half.tif", pixels(3), one_strip,
                     [](Bytes& b, auto entry) { set_le(b, entry(279) + 8, get_le(b, entry(279) + 8, 4) / 2, 4); }) &&
        write_edited(dir + "/overinflating-strip.tif", pixels(3), deflate,
                     [](Bytes& b, auto entry) { set_le(b, entry(257) + 8, 3, 4); }) &&
        write_edited(dir + "/overlapping-header.tif", pixels(3), one_strip,
                     [](Bytes& b, auto) { set_le(b, 4, 4, 4); });
    if (!edited) {
        std::fprintf(stderr, "edited seeds: cannot write\n");
        return 1;
    }
    // A 16 × 16 image declaring one tile of 1.5 GiB.
    if (const auto written = write_declared_tiles(dir + "/huge-tile.tif", 16, 16, 16384); !written) {
        std::fprintf(stderr, "huge-tile: %s\n", written.error().c_str());
        return 1;
    }
    // Sizes whose products wrap around 64 bits.
    if (const auto written = write_wrapping_size(dir + "/wrapping-size.tif"); !written) {
        std::fprintf(stderr, "wrapping-size: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
