// libtiff writes the image and the main directory; the Exif and GPS
// sub-directories are appended afterwards by hand, so that tests can give them
// any entry (odd types, pointers, big-endian values) and libtiff need not
// rewrite a finished directory.
#include "tools/tiff_fixture/tiff_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <tiffio.h>

namespace quorel::fixture {
namespace {

// Appends the lowest `bytes` bytes of v, least significant first, and drops higher bytes: 0x12345
// with 2 bytes gives 45 23.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Formats each libtiff error or warning, cut at 1023 characters, and appends it with its module to
// the string given as user data, separated by "; ", so write can quote everything libtiff
// reported.
int handle_message(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    auto* log = static_cast<std::string*>(user);
    if (!log->empty()) {
        *log += "; ";
    }
    *log += fmt::format("{}: {}", module ? module : "libtiff", text);
    return 1;
}

// Lets unique_ptr close the TIFF handle and free the open options on every return path.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Size of the unit a big-endian file must byte-swap, by TIFF field type. SHORT and SSHORT are 2.
// LONG, SLONG, FLOAT and IFD are 4, as are RATIONAL and SRATIONAL, each made of two 32-bit halves.
// DOUBLE, LONG8, SLONG8 and IFD8 are 8. BYTE, ASCII, UNDEFINED and any other code give 1 and are
// left as is.
std::size_t element_size(std::uint16_t type) {
    switch (type) {
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: return 4;  // reversed per 32-bit half
        case 12: case 16: case 17: case 18: return 8;
        default: return 1;
    }
}

// One hand-made sub-directory in the file's byte order, placed at `offset`.
std::vector<std::uint8_t> encode_sub_directory(std::vector<Field> fields, std::uint32_t offset,
                                               bool big_endian) {
    // The fields are a copy, so sorting leaves the caller's list alone; readers expect ascending
    // tags, and the stable sort keeps repeated tags in their given order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const Field& a, const Field& b) { return a.tag < b.tag; });
    // Writes a number little-endian, then reverses just those bytes for a big-endian file: 0x0102
    // in 2 bytes becomes 01 02.
    auto put = [&](std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
        const std::size_t at = out.size();
        put_le(out, v, bytes);
        if (big_endian) {
            std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
        }
    };
    // Field values hold their elements little-endian, as the Field factories write them, so for a
    // big-endian file each whole element is reversed in place; a trailing piece shorter than one
    // unit stays unswapped.
    auto in_file_order = [&](const Field& f) {
        std::vector<std::uint8_t> v = f.value;
        const std::size_t unit = element_size(f.type);
        if (big_endian && unit > 1) {
            for (std::size_t i = 0; i + unit <= v.size(); i += unit) {
                std::reverse(v.begin() + static_cast<std::ptrdiff_t>(i),
                             v.begin() + static_cast<std::ptrdiff_t>(i + unit));
            }
        }
        return v;
    };
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> area;
    // Large values go just after the directory, which holds a 2-byte count, 12 bytes per entry and
    // a 4-byte next offset. Three fields at offset 1000 put the area at 1042.
    const std::uint32_t area_start = offset + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
    put(out, fields.size(), 2);
    for (const Field& f : fields) {
        put(out, f.tag, 2);
        put(out, f.type, 2);
        put(out, f.count, 4);
        std::vector<std::uint8_t> v = in_file_order(f);
        // A value over 4 bytes is stored in the area and the entry holds its absolute offset; the
        // area is padded to even length so the next value starts on a word boundary.
        if (v.size() > 4) {
            put(out, area_start + area.size(), 4);
            area.insert(area.end(), v.begin(), v.end());
            if (area.size() % 2 != 0) {
                area.push_back(0);
            }
        } else {
            // A value of 4 bytes or fewer sits in the entry itself, left-aligned and zero-padded.
            v.resize(4, 0);
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    put(out, 0, 4);
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// Reads an n-byte unsigned number at `at` in the given byte order; at() throws std::out_of_range
// if the file is too short.
std::uint64_t read_number(const std::vector<std::uint8_t>& bytes, std::size_t at, int n,
                          bool big_endian) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = bytes.at(at + static_cast<std::size_t>(big_endian ? i : n - 1 - i));
        v = (v << 8) | b;
    }
    return v;
}

// Appends the sub-directories and points the main directory's placeholder
// entries (written by libtiff with the value 0) at them. Classic TIFF only.
std::expected<void, std::string> append_sub_directories(const std::string& path,
                                                        const Options& options) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    in.close();
    const bool be = options.big_endian;
    // In classic TIFF the first directory's offset follows the byte-order mark and the 42; the
    // directory starts with its 2-byte entry count.
    const auto ifd = static_cast<std::size_t>(read_number(file, 4, 4, be));
    const auto count = static_cast<std::size_t>(read_number(file, ifd, 2, be));
    // Tag 34665 points at the Exif directory and 34853 at the GPS one; Exif is appended first when
    // both are given.
    for (const auto& [tag, fields] : {std::pair<std::uint16_t, const std::vector<Field>*>{34665, &options.exif},
                                      std::pair<std::uint16_t, const std::vector<Field>*>{34853, &options.gps}}) {
        if (fields->empty()) {
            continue;
        }
        // Each sub-directory starts at an even offset, so an odd-length file first gains one zero
        // byte.
        if (file.size() % 2 != 0) {
            file.push_back(0);
        }
        const auto offset = static_cast<std::uint32_t>(file.size());
        std::size_t slot = 0;
        // Entries follow the 2-byte count at 12 bytes each, and the value slot starts 8 bytes in,
        // after tag, type and count; if the tag appears twice the last entry wins.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t e = ifd + 2 + 12 * i;
            if (read_number(file, e, 2, be) == tag) {
                slot = e + 8;
            }
        }
        // No entry can have its slot at 0, since the directory follows the header, so 0 means the
        // tag was not found.
        if (slot == 0) {
            return std::unexpected(fmt::format("libtiff wrote no placeholder for tag {}", tag));
        }
        // Writes the new offset over the placeholder value, in the file's byte order.
        for (int i = 0; i < 4; ++i) {
            file[slot + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(offset >> (be ? 8 * (3 - i) : 8 * i));
        }
        // The directory is encoded for the current end of file, so its area offsets are already
        // absolute when appended.
        const auto dir = encode_sub_directory(*fields, offset, be);
        file.insert(file.end(), dir.begin(), dir.end());
    }
    // The whole buffer replaces the file, truncating what libtiff wrote.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
        return std::unexpected(fmt::format("cannot rewrite {}", path));
    }
    return {};
}

// The samples of rows [y0, y0 + rows) and columns [x0, x0 + w) of one plane
// (plane < 0: all channels interleaved), converted to the file's sample type;
// positions outside the image are zero (tile padding).
std::vector<std::uint8_t> pack(const Pixels& p, const Options& o, std::uint32_t x0, std::uint32_t y0,
                               std::uint32_t w, std::uint32_t rows, int plane) {
    // Interleaved output carries every channel per pixel; a single plane carries one.
    const std::size_t per_pixel = plane < 0 ? p.channels : 1;
    const std::size_t bytes = o.bits / 8;
    std::vector<std::uint8_t> out(std::size_t{w} * rows * per_pixel * bytes, 0);
    for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Positions past the right or bottom edge keep their zero bytes, which pads partial
            // tiles.
            if (x0 + x >= p.width || y0 + y >= p.height) {
                continue;
            }
            for (std::size_t c = 0; c < per_pixel; ++c) {
                const std::size_t ch = plane < 0 ? c : static_cast<std::size_t>(plane);
                const std::uint16_t v =
                    p.samples[((std::size_t{y0} + y) * p.width + x0 + x) * p.channels + ch];
                std::uint8_t* dst = out.data() + ((std::size_t{y} * w + x) * per_pixel + c) * bytes;
                // Keeps the sample's low byte, so 8-bit images widened by Pixels::from come out
                // unchanged.
                if (o.bits == 8) {
                    *dst = static_cast<std::uint8_t>(v);
                } else if (o.bits == 16) {
                    std::memcpy(dst, &v, 2);
                } else if (o.format == SampleFormat::Float) {
                    // Maps 0 to 65535 onto 0.0 to 1.0.
                    const float f = static_cast<float>(v) / 65535.0f;
                    std::memcpy(dst, &f, 4);
                } else {
                    // Scaling by 65537 maps 65535 exactly to 2^32 - 1 and 0 to 0; Signed output at
                    // 32 bits gets these same bytes.
                    const std::uint32_t u = std::uint32_t{v} * 65537u;
                    std::memcpy(dst, &u, 4);
                }
            }
        }
    }
    return out;
}

// Each TIFFSetField result is folded into ok with &&, so after the first refusal no further field
// is set and false is returned.
bool set_fields(TIFF* t, const Pixels& p, const Options& o) {
    const bool rgb = o.colour == Colour::Rgb;
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, o.bits) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.channels) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, o.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Rgb maps to RGB, Grey to MinIsBlack, and any other colour to Palette.
    const std::uint16_t photometric = rgb ? PHOTOMETRIC_RGB
                                      : o.colour == Colour::Grey ? PHOTOMETRIC_MINISBLACK
                                                                 : PHOTOMETRIC_PALETTE;
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    const std::uint16_t format = o.format == SampleFormat::Unsigned ? SAMPLEFORMAT_UINT
                                 : o.format == SampleFormat::Signed ? SAMPLEFORMAT_INT
                                                                    : SAMPLEFORMAT_IEEEFP;
    ok = ok && TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    // Channels beyond the colour's own, 3 for RGB and 1 otherwise, become extra samples: the first
    // unassociated alpha, the rest unspecified. Five RGB channels give alpha plus one unspecified.
    const std::uint16_t base = rgb ? 3 : 1;
    if (p.channels > base) {
        std::vector<std::uint16_t> extra(p.channels - base, EXTRASAMPLE_UNSPECIFIED);
        extra[0] = EXTRASAMPLE_UNASSALPHA;
        ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    if (o.colour == Colour::Palette) {
        // A grey ramp of 2^bits entries, the same table for red, green and blue; with 8 bits,
        // entry 255 is 255 × 65535 / 255 = 65535.
        const std::size_t n = std::size_t{1} << o.bits;
        std::vector<std::uint16_t> map(n);
        for (std::size_t i = 0; i < n; ++i) {
            map[i] = static_cast<std::uint16_t>(i * 65535 / (n - 1));
        }
        ok = ok && TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // Each listed Compression picks its libtiff code; None and any unlisted value write
    // uncompressed.
    const std::uint16_t compression = [&] {
        switch (o.compression) {
            case Compression::Lzw: return COMPRESSION_LZW;
            case Compression::Deflate: return COMPRESSION_ADOBE_DEFLATE;
            case Compression::PackBits: return COMPRESSION_PACKBITS;
            case Compression::Jpeg: return COMPRESSION_JPEG;
            case Compression::None: break;
        }
        return COMPRESSION_NONE;
    }();
    ok = ok && TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (o.predictor) {
        ok = ok && TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // Tiles and strips exclude each other; without tiles, rows_per_strip 0 takes libtiff's default
    // strip height.
    if (o.tile_size != 0) {
        ok = ok && TIFFSetField(t, TIFFTAG_TILEWIDTH, o.tile_size) &&
             TIFFSetField(t, TIFFTAG_TILELENGTH, o.tile_size);
    } else {
        const std::uint32_t rows = o.rows_per_strip != 0 ? o.rows_per_strip : TIFFDefaultStripSize(t, 0);
        ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    }
    // An unset text option counts as success and writes no tag.
    auto text = [&](ttag_t tag, const std::optional<std::string>& s) {
        return !s || TIFFSetField(t, tag, s->c_str());
    };
    ok = ok && text(TIFFTAG_MAKE, o.make) && text(TIFFTAG_MODEL, o.model) &&
         text(TIFFTAG_SOFTWARE, o.software) && text(TIFFTAG_IMAGEDESCRIPTION, o.description);
    if (o.orientation) {
        ok = ok && TIFFSetField(t, TIFFTAG_ORIENTATION, *o.orientation);
    }
    if (o.resolution) {
        ok = ok && TIFFSetField(t, TIFFTAG_XRESOLUTION, *o.resolution) &&
             TIFFSetField(t, TIFFTAG_YRESOLUTION, *o.resolution) &&
             TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (o.xmp) {
        ok = ok && TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(o.xmp->size()), o.xmp->data());
    }
    if (o.icc) {
        ok = ok && TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(o.icc->size()), o.icc->data());
    }
    // The Exif and GPS pointers are written as 0; append_sub_directories finds these entries later
    // and points them at the appended directories.
    if (!o.exif.empty()) {
        ok = ok && TIFFSetField(t, TIFFTAG_EXIFIFD, std::uint64_t{0});
    }
    if (!o.gps.empty()) {
        ok = ok && TIFFSetField(t, TIFFTAG_GPSIFD, std::uint64_t{0});
    }
    return ok;
}

bool write_pixels(TIFF* t, const Pixels& p, const Options& o) {
    // Separate planes are written one channel at a time, with that channel as the sample index;
    // contiguous data takes one pass with plane -1, all channels.
    const int planes = o.planar ? p.channels : 1;
    for (int s = 0; s < planes; ++s) {
        const int plane = o.planar ? s : -1;
        if (o.tile_size != 0) {
            // Tiles step by tile_size from the top left, and pack zero-pads the last row and
            // column of tiles.
            for (std::uint32_t y = 0; y < p.height; y += o.tile_size) {
                for (std::uint32_t x = 0; x < p.width; x += o.tile_size) {
                    auto buf = pack(p, o, x, y, o.tile_size, o.tile_size, plane);
                    if (TIFFWriteTile(t, buf.data(), x, y, 0, static_cast<std::uint16_t>(s)) < 0) {
                        return false;
                    }
                }
            }
        } else {
            // Strips are written one scanline at a time in increasing y.
            for (std::uint32_t y = 0; y < p.height; ++y) {
                auto buf = pack(p, o, 0, y, p.width, 1, plane);
                if (TIFFWriteScanline(t, buf.data(), y, static_cast<std::uint16_t>(s)) < 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// The terminating NUL is part of the value and of its count.
Field Field::ascii(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(v.size()), std::move(v)};
}

// One RATIONAL is 8 bytes, numerator then denominator, so encode_sub_directory stores it in the
// area.
Field Field::rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    std::vector<std::uint8_t> v;
    put_le(v, numerator, 4);
    put_le(v, denominator, 4);
    return {tag, 5, 1, std::move(v)};
}

// The count is the number of values, not bytes; longs below follows the same pattern with 4-byte
// values.
Field Field::shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> v;
    for (auto x : values) {
        put_le(v, x, 2);
    }
    return {tag, 3, static_cast<std::uint32_t>(values.size()), std::move(v)};
}

Field Field::longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    std::vector<std::uint8_t> v;
    for (auto x : values) {
        put_le(v, x, 4);
    }
    return {tag, 4, static_cast<std::uint32_t>(values.size()), std::move(v)};
}

// The bytes go in unchanged, with count equal to their number.
Field Field::undefined(std::uint16_t tag, const std::vector<std::uint8_t>& bytes) {
    return {tag, 7, static_cast<std::uint32_t>(bytes.size()), bytes};
}

Pixels Pixels::from(const core::RgbImage16& image) {
    return {image.width(), image.height(), 3, image.data()};
}

Pixels Pixels::from(const core::RgbImage8& image) {
    return {image.width(), image.height(), 3,
            std::vector<std::uint16_t>(image.data().begin(), image.data().end())};
}

std::expected<void, std::string> write(const std::string& path, const Pixels& pixels,
                                       const Options& options) {
    // The sample vector must hold exactly width × height × channels values.
    if (pixels.samples.size() != std::size_t{pixels.width} * pixels.height * pixels.channels) {
        return std::unexpected(std::string("sample count does not match the size"));
    }
    // append_sub_directories reads and writes 4-byte classic offsets, so sub-directories are
    // refused for BigTIFF.
    if (options.bigtiff && (!options.exif.empty() || !options.gps.empty())) {
        return std::unexpected(std::string("sub-directories are written into classic TIFF only"));
    }
    std::string log;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), handle_message, &log);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), handle_message, &log);
    // w creates the file, b or l picks big- or little-endian, and 8 asks for BigTIFF; a big-endian
    // classic file gets "wb".
    const std::string mode = std::string("w") + (options.big_endian ? "b" : "l") + (options.bigtiff ? "8" : "");
    {
        // The handle closes at the end of this scope, finishing the main directory before
        // append_sub_directories reads the file back.
        std::unique_ptr<TIFF, TiffCloser> t(TIFFOpenExt(path.c_str(), mode.c_str(), opts.get()));
        if (!t) {
            return std::unexpected(fmt::format("cannot create {}: {}", path, log));
        }
        // Fields are set before pixels, since libtiff needs the layout to accept scanlines or
        // tiles, and the directory is written last.
        if (!set_fields(t.get(), pixels, options) || !write_pixels(t.get(), pixels, options) ||
            !TIFFWriteDirectory(t.get())) {
            return std::unexpected(fmt::format("libtiff refused {}: {}", path, log));
        }
    }
    if (!options.exif.empty() || !options.gps.empty()) {
        return append_sub_directories(path, options);
    }
    return {};
}

namespace {

// One little-endian directory entry with its value or value offset.
struct RawEntry {
    // type is a TIFF field type code and value either the value itself or an absolute file offset.
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// Writes a file assembled byte by byte, ending with its only directory.
std::expected<void, std::string> save(const std::string& path, std::vector<std::uint8_t> file,
                                      std::span<const RawEntry> entries) {
    // The directory goes at the end of the buffer, so the caller's header offset must equal the
    // buffer's size here; entries are written in the order given.
    put_le(file, entries.size(), 2);
    for (const RawEntry& e : entries) {
        put_le(file, e.tag, 2);
        put_le(file, e.type, 2);
        put_le(file, e.count, 4);
        put_le(file, e.value, 4);
    }
    put_le(file, 0, 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
        return std::unexpected(fmt::format("cannot write {}", path));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_wrapping_size(const std::string& path) {
    // Each strip is 66 PackBits runs of 128 bytes, so it decodes to 8448 bytes.
    constexpr std::uint32_t kStrips = 8;
    constexpr std::uint32_t kStripBytes = 132;
    std::vector<std::uint8_t> file{'I', 'I', 42, 0};
    const std::uint32_t strips_at = 8;
    // With 8 strips of 132 bytes, bits land at 1064, offsets at 1072, counts at 1104 and the
    // directory at 1136.
    const std::uint32_t bits_at = strips_at + kStrips * kStripBytes;
    const std::uint32_t offsets_at = bits_at + 8;
    const std::uint32_t counts_at = offsets_at + 4 * kStrips;
    const std::uint32_t ifd = counts_at + 4 * kStrips;
    put_le(file, ifd, 4);
    for (std::uint32_t k = 0; k < kStrips * kStripBytes / 2; ++k) {
        file.insert(file.end(), {0x81, 0x00});  // PackBits: the next byte 128 times
    }
    // Four BitsPerSample values of 16 take 8 bytes, too many for an entry, so they live at
    // bits_at.
    for (int c = 0; c < 4; ++c) {
        put_le(file, 16, 2);
    }
    for (std::uint32_t k = 0; k < kStrips; ++k) {
        put_le(file, strips_at + k * kStripBytes, 4);
    }
    for (std::uint32_t k = 0; k < kStrips; ++k) {
        put_le(file, kStripBytes, 4);
    }
    // Width and height are 2^31 with four 16-bit samples, so width × height × 4 × 2 is 2^65 bytes,
    // which wraps to 0 in 64-bit arithmetic. The other tags: PackBits, RGB, 8 strips, 4 samples
    // per pixel, rows per strip 2^28, and one extra sample of kind 2, unassociated alpha.
    const RawEntry entries[] = {
        {256, 4, 1, 1u << 31},
        {257, 4, 1, 1u << 31},
        {258, 3, 4, bits_at},
        {259, 3, 1, 32773},
        {262, 3, 1, 2},
        {273, 4, kStrips, offsets_at},
        {277, 3, 1, 4},
        {278, 4, 1, 1u << 28},
        {279, 4, kStrips, counts_at},
        {338, 3, 1, 2},
    };
    return save(path, file, entries);
}

std::expected<void, std::string> write_declared_tiles(const std::string& path, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t tile) {
    // A zero tile size would divide by zero in the tile count below.
    if (tile == 0) {
        return std::unexpected(std::string("tiles need a size"));
    }
    // Tiles across times tiles down, each rounded up: 1000 × 600 pixels with 256-pixel tiles gives
    // 4 × 3 = 12.
    const std::uint64_t tiles =
        ((std::uint64_t{width} + tile - 1) / tile) * ((std::uint64_t{height} + tile - 1) / tile);
    // zlib's stream of no bytes, shared by every tile.
    const std::vector<std::uint8_t> empty_stream{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<std::uint8_t> file{'I', 'I', 42, 0};
    // The stream sits at byte 8, right after the header, so bits_at is 16, offsets_at 22 and
    // counts_at 22 + 4 × tiles.
    const std::uint32_t bits_at = 8 + static_cast<std::uint32_t>(empty_stream.size());
    const std::uint32_t offsets_at = bits_at + 6;
    const std::uint32_t counts_at = offsets_at + static_cast<std::uint32_t>(4 * tiles);
    const std::uint32_t ifd = counts_at + static_cast<std::uint32_t>(4 * tiles);
    put_le(file, ifd, 4);
    file.insert(file.end(), empty_stream.begin(), empty_stream.end());
    for (int c = 0; c < 3; ++c) {
        put_le(file, 16, 2);
    }
    // Every tile's offset is 8, the one shared stream.
    for (std::uint64_t k = 0; k < tiles; ++k) {
        put_le(file, 8, 4);
    }
    for (std::uint64_t k = 0; k < tiles; ++k) {
        put_le(file, empty_stream.size(), 4);
    }
    // A single offset or count stands in the entry itself.
    const bool inline_tiles = tiles == 1;
    // Width, height, three 16-bit samples, Deflate, RGB, three samples per pixel, contiguous
    // planes, square tiles of side `tile`, then tile offsets and byte counts.
    const RawEntry entries[] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, 3, bits_at},
        {259, 3, 1, 8},
        {262, 3, 1, 2},
        {277, 3, 1, 3},
        {284, 3, 1, 1},
        {322, 4, 1, tile},
        {323, 4, 1, tile},
        {324, 4, static_cast<std::uint32_t>(tiles), inline_tiles ? 8 : offsets_at},
        {325, 4, static_cast<std::uint32_t>(tiles),
         inline_tiles ? static_cast<std::uint32_t>(empty_stream.size()) : counts_at},
    };
    return save(path, file, entries);
}

// An XMP packet whose one exif:ApproximateFocusDistance attribute holds "numerator/denominator": 3
// and 2 give "3/2".
std::string xmp_focus_distance(std::uint32_t numerator, std::uint32_t denominator) {
    return fmt::format(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
        "exif:ApproximateFocusDistance=\"{}/{}\"/></rdf:RDF></x:xmpmeta>",
        numerator, denominator);
}

}  // namespace quorel::fixture
