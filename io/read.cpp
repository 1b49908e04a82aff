// The header is read by Quorel's own directory codec; pixels are decoded by
// libtiff, opened per call with its own limits and message handlers so that
// concurrent calls neither print nor share state.
#include "io/read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tiffio.h>

#include "core/memory.hpp"

namespace quorel::io {
namespace {

// Wide enough for the product of four 32-bit sizes.
__extension__ typedef unsigned __int128 Wide;

std::optional<std::uint32_t> first_number(const Directory& dir, std::uint16_t tag) {
    const Entry* e = dir.find(tag);
    if (e == nullptr) {
        return std::nullopt;
    }
    const auto values = e->as_u32_vec();
    if (!values || values->empty()) {
        return std::nullopt;
    }
    return values->front();
}

std::expected<void, IoError> check_colour(const Directory& main) {
    const auto samples = first_number(main, 277);
    const auto photometric = first_number(main, 262);
    if (!samples || *samples < 3 || !photometric || *photometric != 2) {
        return std::unexpected(IoError::unsupported("only RGB images are supported"));
    }
    return {};
}

std::expected<std::uint16_t, IoError> check_bit_depth(const Directory& main) {
    std::vector<std::uint32_t> bits{1};
    if (const Entry* e = main.find(258)) {
        if (auto values = e->as_u32_vec()) {
            bits = std::move(*values);
        }
    }
    const bool uniform =
        !bits.empty() && (bits.front() == 8 || bits.front() == 16) &&
        std::all_of(bits.begin(), bits.end(), [&](std::uint32_t b) { return b == bits.front(); });
    if (!uniform) {
        return std::unexpected(IoError::unsupported(fmt::format(
            "only 8- and 16-bit images are supported, found [{}] bits", fmt::join(bits, ", "))));
    }
    return static_cast<std::uint16_t>(bits.front());
}

// What the first 8 bytes and the file's length say.
struct FileStart {
    bool big_endian = false;
    std::uint32_t first_directory = 0;
    std::uint64_t length = 0;
};

std::expected<FileStart, IoError> read_file_start(FileReader& reader) {
    if (auto r = reader.seek(0); !r) {
        return std::unexpected(r.error());
    }
    std::uint8_t head[8];
    if (auto n = reader.read(head); !n || *n != sizeof head) {
        return std::unexpected(IoError::format("file is too short"));
    }
    FileStart start;
    if (head[0] == 'I' && head[1] == 'I') {
        start.big_endian = false;
    } else if (head[0] == 'M' && head[1] == 'M') {
        start.big_endian = true;
    } else {
        return std::unexpected(IoError::format("missing TIFF byte-order mark"));
    }
    auto u16 = [&](const std::uint8_t* p) {
        return start.big_endian ? (std::uint32_t{p[0]} << 8 | p[1])
                                : (std::uint32_t{p[1]} << 8 | p[0]);
    };
    const std::uint32_t magic = u16(head + 2);
    if (magic == 43) {
        return std::unexpected(IoError::unsupported("BigTIFF files are not supported yet"));
    }
    if (magic != 42) {
        return std::unexpected(IoError::format("bad TIFF magic number"));
    }
    const auto length = reader.length();
    if (!length) {
        return std::unexpected(length.error());
    }
    start.length = *length;
    start.first_directory = start.big_endian ? u16(head + 4) << 16 | u16(head + 6)
                                             : u16(head + 6) << 16 | u16(head + 4);
    // A table laid over the header would be read in place of the offset that
    // leads to it: the decoder, shown the pixel tags there, would follow an
    // offset of its own to a directory that nothing measured.
    if (start.first_directory < sizeof head) {
        return std::unexpected(IoError::format(
            fmt::format("directory overlapping the file header at offset {}", start.first_directory)));
    }
    return start;
}

// libtiff holds every strip or tile offset (and byte count) as 64 bits.
IoError strile_limit_error(std::uint64_t striles) {
    return IoError::tiff_refusal(fmt::format(
        "{} strip or tile offsets take {} bytes, above the directory value limit of {} bytes (1 MiB)",
        striles, striles * 4, kMaxDirectoryValueBytes));
}

// libtiff reads and keeps every value of the first directory when it opens a
// file, whatever decoding needs. The values are measured first: the metadata
// blocks that cameras write and the export carries keep the header reader's
// 64 MiB, every other value is held to the decoding library's 1 MiB (the
// strip and tile arrays counted as libtiff's offsets are), and all of them
// together to the header reader's limit.
std::expected<void, IoError> check_directory_cost(const std::vector<DeclaredValue>& values) {
    std::uint64_t total = 0;
    for (const DeclaredValue& v : values) {
        const bool metadata = is_opaque_block(v.tag);
        const bool striles = v.tag == 273 || v.tag == 279 || v.tag == 324 || v.tag == 325;
        if (striles && std::uint64_t{v.count} * 4 > kMaxDirectoryValueBytes) {
            return std::unexpected(strile_limit_error(v.count));
        }
        const std::uint64_t limit = metadata ? kMaxValueBytes : kMaxDirectoryValueBytes;
        if (!striles && v.bytes > limit) {
            return std::unexpected(IoError::tiff_refusal(fmt::format(
                "tag {} holds {} bytes, above the directory value limit of {} bytes ({} MiB)", v.tag,
                v.bytes, limit, limit >> 20)));
        }
        total += v.bytes > 4 ? v.bytes : 0;
    }
    if (total > kMaxDirectoriesBytes) {
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "the directory's values take {} bytes, above the limit of {} bytes (64 MiB) together",
            total, kMaxDirectoriesBytes)));
    }
    return {};
}

// The tags that say how the first image's pixels are stored and coded: all of
// the directory that the decoder is shown. Camera metadata, which may take
// tens of MiB, is never read by it.
bool describes_pixels(std::uint16_t tag) {
    switch (tag) {
        case 256: case 257: case 258: case 259: case 262: case 266:  // size, depth, coding, colour, bit order
        case 273: case 277: case 278: case 279: case 284:            // strips, samples, planes
        case 317:                                                    // predictor
        case 320:                                                    // palette
        case 322: case 323: case 324: case 325:                      // tiles
        case 338: case 339:                                          // extra samples, sample format
        case 347:                                                    // JPEG tables
        case 512: case 513: case 514: case 515: case 517: case 518:
        case 519: case 520: case 521:                                // old-style JPEG
        case 529: case 530: case 531: case 532:                      // YCbCr coding
        case 32997: case 32998:                                      // image and tile depth
        case 50674:                                                  // LERC parameters
            return true;
        default:
            return false;
    }
}

// What a file's own descriptor tells of its contents' version. A write in
// place, a truncation or an extension changes the size or the times; the
// kernel stamps a change that follows a look at them with a time of its own,
// finer than its clock's tick, so a look before and one after a decode see
// any write between them.
struct FileVersion {
    std::int64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;

    static std::expected<FileVersion, IoError> of(int descriptor) {
        struct stat st {};
        if (::fstat(descriptor, &st) != 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        return FileVersion{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                           st.st_ctim.tv_nsec};
    }

    bool operator==(const FileVersion&) const = default;
};

IoError changed_error() { return IoError::tiff_refusal("the file changed while it was decoded"); }

// The one file a call reads: the descriptor it opened, through which every
// libtiff handle of the call reads with positioned reads, so that all of them
// decode the same file whatever its path names meanwhile; the version it had
// before its first byte was read; the first directory as the decoder sees it,
// laid over the file's own; and the entries of that view as the file holds
// them, before the decoder repairs any.
class Source {
public:
    // Fails as measure() does, or, where the file changed meanwhile, as such.
    static std::expected<Source, IoError> open(const std::string& path) {
        auto reader = FileReader::open(path);
        if (!reader) {
            return std::unexpected(reader.error());
        }
        const auto version = FileVersion::of(reader->descriptor());
        if (!version) {
            return std::unexpected(version.error());
        }
        // A write under way at that look was stamped as it began, and its
        // bytes may still be landing. Seeking to the file's data takes the
        // lock that a write holds throughout on Linux's file systems, so it
        // waits for that write to end: every byte read from here on is of
        // this version, or of a later one stamped anew. Its result is of no
        // interest.
        (void)::lseek(reader->descriptor(), 0, SEEK_DATA);
        Source source(std::move(*reader), *version);
        if (auto r = source.measure(); !r) {
            if (auto u = source.unchanged(); !u) {
                return std::unexpected(u.error());
            }
            return std::unexpected(r.error());
        }
        return source;
    }

    // The pixel tags as the file states them.
    const Directory& pixels() const { return pixels_; }

    // Whether the file still is the version it was when opened.
    std::expected<void, IoError> unchanged() const {
        const auto now = FileVersion::of(reader_.descriptor());
        if (!now) {
            return std::unexpected(now.error());
        }
        if (*now != version_) {
            return std::unexpected(changed_error());
        }
        return {};
    }

    std::uint64_t length() const { return length_; }

    // Up to `size` bytes at `position`; fewer only at the end of the file or
    // on a read error (-1 when nothing was read).
    std::int64_t read_at(std::uint64_t position, std::uint8_t* out, std::uint64_t size) const {
        std::uint64_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(reader_.descriptor(), out + done, size - done,
                                      static_cast<off_t>(position + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n < 0 && done == 0) {
                    return -1;
                }
                break;
            }
            done += static_cast<std::uint64_t>(n);
        }
        const std::uint64_t from = std::max(position, directory_at_);
        const std::uint64_t to = std::min(position + done, directory_at_ + directory_.size());
        if (from < to) {
            std::memcpy(out + (from - position), directory_.data() + (from - directory_at_), to - from);
        }
        return static_cast<std::int64_t>(done);
    }

private:
    Source(FileReader reader, FileVersion version) : reader_(std::move(reader)), version_(version) {}

    // Refuses, before libtiff sees the file, what the header reader refuses
    // (not classic TIFF, a directory it cannot read or beyond its limits) and
    // directories whose values exceed the decoder's limits.
    std::expected<void, IoError> measure() {
        const auto start = read_file_start(reader_);
        if (!start) {
            return std::unexpected(start.error());
        }
        const auto values =
            declared_values(reader_, start->big_endian, start->first_directory, start->length);
        if (!values) {
            return std::unexpected(values.error());
        }
        if (auto r = check_directory_cost(*values); !r) {
            return std::unexpected(r.error());
        }
        auto pixels = read_directory_only(reader_, start->big_endian, start->first_directory,
                                          start->length, describes_pixels);
        if (!pixels) {
            return std::unexpected(pixels.error());
        }
        // The kept entries, unchanged and in file order, fit where the whole
        // table stood: their values are still read from the file.
        std::vector<std::uint8_t> directory(2);
        std::uint16_t kept = 0;
        for (const DeclaredValue& v : *values) {
            if (describes_pixels(v.tag)) {
                directory.insert(directory.end(), v.entry.begin(), v.entry.end());
                ++kept;
            }
        }
        directory[start->big_endian ? 0 : 1] = static_cast<std::uint8_t>(kept >> 8);
        directory[start->big_endian ? 1 : 0] = static_cast<std::uint8_t>(kept);
        directory.resize(directory.size() + 4, 0);  // no next directory
        length_ = start->length;
        directory_at_ = start->first_directory;
        directory_ = std::move(directory);
        pixels_ = std::move(*pixels);
        return {};
    }

    FileReader reader_;
    FileVersion version_;
    std::uint64_t length_ = 0;
    std::uint64_t directory_at_ = 0;
    std::vector<std::uint8_t> directory_;
    Directory pixels_;
};

// One libtiff handle's place in the source.
struct Cursor {
    const Source* source;
    std::uint64_t position = 0;
};

tmsize_t cursor_read(thandle_t h, void* out, tmsize_t size) {
    auto* c = static_cast<Cursor*>(h);
    if (size < 0) {
        return -1;
    }
    const std::int64_t n =
        c->source->read_at(c->position, static_cast<std::uint8_t*>(out), static_cast<std::uint64_t>(size));
    if (n > 0) {
        c->position += static_cast<std::uint64_t>(n);
    }
    return static_cast<tmsize_t>(n);
}

tmsize_t cursor_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t cursor_seek(thandle_t h, toff_t offset, int whence) {
    auto* c = static_cast<Cursor*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = c->position;
    } else if (whence == SEEK_END) {
        base = c->source->length();
    }
    std::uint64_t position = 0;
    if (__builtin_add_overflow(base, offset, &position) || position > std::uint64_t{INT64_MAX}) {
        errno = EINVAL;
        return static_cast<toff_t>(-1);
    }
    c->position = position;
    return position;
}

int cursor_close(thandle_t) { return 0; }

toff_t cursor_size(thandle_t h) { return static_cast<Cursor*>(h)->source->length(); }

int cursor_no_map(thandle_t, void**, toff_t*) { return 0; }

void cursor_no_unmap(thandle_t, void*, toff_t) {}

// Collects libtiff's messages of one call; never printed.
struct Messages {
    std::string errors;
    std::string warnings;
};

void append(std::string& log, const char* module, const char* format, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    if (!log.empty()) {
        log += "; ";
    }
    log += module != nullptr && *module != '\0' ? fmt::format("{}: {}", module, text) : text;
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
    append(static_cast<Messages*>(user)->errors, module, format, ap);
    return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
    append(static_cast<Messages*>(user)->warnings, module, format, ap);
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// The colour type as the pixel-format message names it, and the samples per
// pixel Quorel keeps reading from (0: refused).
struct ColourType {
    std::string text;
    std::uint16_t samples = 0;
};

ColourType colour_type(std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits,
                       std::uint16_t extra) {
    const bool depth_ok = bits == 8 || bits == 16;
    auto named = [&](const char* name, std::uint16_t keep) {
        return ColourType{fmt::format("{} {}", name, bits), depth_ok ? keep : std::uint16_t{0}};
    };
    auto multiband = [&] {
        return ColourType{fmt::format("multi-band {} × {}", bits, spp),
                          depth_ok && spp >= 3 ? spp : std::uint16_t{0}};
    };
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            if (spp == 1) return named("grey", 0);
            if (spp == 2 && extra == 1) return named("grey with alpha", 0);
            return multiband();
        case PHOTOMETRIC_RGB:
            if (spp == 3) return named("RGB", 3);
            if (spp == 4 && extra >= 1) return named("RGBA", 4);
            return multiband();
        case PHOTOMETRIC_PALETTE:
            return spp == 1 ? named("palette", 0) : multiband();
        case PHOTOMETRIC_SEPARATED:
            if (spp == 4) return named("CMYK", 0);
            if (spp == 5) return named("CMYK with alpha", 0);
            return multiband();
        case PHOTOMETRIC_YCBCR:
            return named("YCbCr", 0);
        case PHOTOMETRIC_CIELAB:
            return named("CIE L*a*b*", 0);
        default:
            return ColourType{fmt::format("photometric {} {} × {}", photometric, bits, spp), 0};
    }
}

class TiffFile {
public:
    // A handle of its own on the source, which many threads may hold at once.
    static std::expected<TiffFile, IoError> open(const Source& source, const std::string& path) {
        TiffFile file;
        file.messages_ = std::make_unique<Messages>();
        file.cursor_ = std::make_unique<Cursor>(Cursor{&source});
        std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
        if (!options) {
            return std::unexpected(IoError::from_errno(ENOMEM));  // its only failure
        }
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            static_cast<tmsize_t>(kMaxIntermediateBytes));
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, file.messages_.get());
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, file.messages_.get());
        // Not memory-mapped: the pixel decoding opens one handle per task, and
        // every mapping torn down would flush the TLBs of all the threads. Not
        // chopped: a single uncompressed strip is read straight from the file
        // (read_raw_strips), so libtiff's strips are the file's own.
        file.tiff_.reset(TIFFClientOpenExt(path.c_str(), "rmc", file.cursor_.get(), cursor_read,
                                           cursor_write, cursor_seek, cursor_close, cursor_size,
                                           cursor_no_map, cursor_no_unmap, options.get()));
        if (!file.tiff_) {
            return std::unexpected(file.failure("cannot read the first image"));
        }
        return file;
    }

    TIFF* get() const { return tiff_.get(); }

    // libtiff's own error where it reported one, else the reason given here.
    IoError failure(std::string_view reason) const {
        if (!messages_->errors.empty()) {
            return IoError::tiff(messages_->errors);
        }
        if (!messages_->warnings.empty()) {
            return IoError::tiff_refusal(fmt::format("{} ({})", reason, messages_->warnings));
        }
        return IoError::tiff_refusal(std::string(reason));
    }

private:
    // Declared first so that they outlive the handle, whose close may still
    // report and read.
    std::unique_ptr<Messages> messages_;
    std::unique_ptr<Cursor> cursor_;
    std::unique_ptr<TIFF, TiffCloser> tiff_;
};

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t spp = 0;
    std::uint16_t bits = 0;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint64_t row_bytes = 0;
};

// How the image's rows are stored: as strips, or as rows of tiles. A chunk is
// one strip or one row of tiles, the unit that one decoding task takes whole.
struct Chunks {
    bool tiled = false;
    std::uint32_t rows = 0;        // image rows per chunk (rows per strip, tile length)
    std::uint32_t tile_width = 0;  // pixels; 0 for strips
    std::uint32_t stored = 0;      // strips or tiles the directory lists
    std::uint16_t compression = COMPRESSION_NONE;

    bool operator==(const Chunks&) const = default;

    // Chunks that hold image rows; for strips, at most those stored.
    std::uint32_t count(std::uint32_t height) const {
        const std::uint32_t needed = height / rows + (height % rows != 0 ? 1u : 0u);
        return tiled ? needed : std::min(needed, stored);
    }
};

// Whether a second handle on the file describes the image that the first one
// measured the buffer for.
bool same_image(TIFF* t, const Layout& l) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t spp = 0;
    std::uint16_t bits = 0;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    return width == l.width && height == l.height && spp == l.spp && bits == l.bits &&
           format == l.sample_format && planar == PLANARCONFIG_CONTIG &&
           static_cast<std::uint64_t>(TIFFScanlineSize64(t)) == l.row_bytes;
}

Chunks chunks_of(TIFF* t, std::uint32_t height) {
    Chunks c;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &c.compression);
    c.tiled = TIFFIsTiled(t) != 0;
    if (c.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &c.tile_width);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &c.rows);
        c.stored = TIFFNumberOfTiles(t);
        return c;
    }
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    c.rows = std::clamp<std::uint32_t>(rows_per_strip, 1, std::max(height, 1u));
    c.stored = TIFFNumberOfStrips(t);
    return c;
}

// The file's own strip or tile table. libtiff fills a table shorter than the
// image's strips with offsets of 0, and takes a single uncompressed strip too
// short for its rows for one that runs on, so either would decode bytes that
// are not the image's: the table is held to the image before libtiff uses it.
struct ChunkTable {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;  // bytes
};

std::expected<ChunkTable, IoError> chunk_table(const Directory& pixels, const Chunks& c) {
    const auto values = [&](std::uint16_t tag) {
        const Entry* e = pixels.find(tag);
        auto v = e != nullptr ? e->as_u32_vec() : std::nullopt;
        return v ? std::move(*v) : std::vector<std::uint32_t>{};
    };
    ChunkTable table{values(c.tiled ? 324 : 273), values(c.tiled ? 325 : 279)};
    if (table.offsets.size() < c.stored || table.counts.size() < c.stored) {
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "the image has {} {}s, but its table lists {} offsets and {} byte counts", c.stored,
            c.tiled ? "tile" : "strip", table.offsets.size(), table.counts.size())));
    }
    return table;
}

// libdeflate, with which libtiff inflates a whole strip or tile, takes a
// stream that inflates past its end as decoded, and leaves unwritten the last
// piece that did not fit: a stored block of up to 65535 bytes, or a match.
// So much of the end is cleared first, and reads as 0 whatever the buffer held.
constexpr std::uint64_t kUnfilledTail = 65535;

void clear_unfilled_tail(const Chunks& c, std::uint8_t* chunk, std::uint64_t bytes) {
    if (c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_DEFLATE) {
        const std::uint64_t tail = std::min(bytes, kUnfilledTail);
        std::memset(chunk + (bytes - tail), 0, tail);
    }
}

// Decodes chunks [first, last) into their rows of `out` (height × row_bytes
// bytes, within the decoded-size limit, so no offset below can wrap),
// stopping at the first failure.
std::expected<void, IoError> decode_chunks(const TiffFile& file, const Layout& l, const Chunks& c,
                                           std::uint32_t first, std::uint32_t last,
                                           std::uint8_t* out) {
    TIFF* t = file.get();
    const std::uint64_t total = l.row_bytes * l.height;
    if (c.tiled) {
        const tmsize_t tile_bytes = TIFFTileSize(t);
        const std::uint64_t pixel_bytes = std::uint64_t{l.spp} * (l.bits / 8);
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
        for (std::uint32_t k = first; k < last; ++k) {
            const std::uint64_t y = std::uint64_t{k} * c.rows;
            for (std::uint64_t x = 0; x < l.width; x += c.tile_width) {
                clear_unfilled_tail(c, tile.data(), tile.size());
                if (TIFFReadTile(t, tile.data(), static_cast<std::uint32_t>(x),
                                 static_cast<std::uint32_t>(y), 0, 0) < 0) {
                    return std::unexpected(file.failure("cannot decode a tile"));
                }
                const std::uint64_t rows = std::min<std::uint64_t>(c.rows, l.height - y);
                const std::uint64_t bytes = std::min<std::uint64_t>(c.tile_width, l.width - x) * pixel_bytes;
                for (std::uint64_t r = 0; r < rows; ++r) {
                    std::memcpy(out + (y + r) * l.row_bytes + x * pixel_bytes,
                                tile.data() + r * c.tile_width * pixel_bytes, bytes);
                }
            }
        }
        return {};
    }
    const std::uint64_t strip_bytes = std::uint64_t{c.rows} * l.row_bytes;
    for (std::uint32_t s = first; s < last && std::uint64_t{s} * strip_bytes < total; ++s) {
        const std::uint64_t done = s * strip_bytes;
        const std::uint64_t want = std::min(strip_bytes, total - done);
        clear_unfilled_tail(c, out + done, want);
        // The whole strip (size -1): given a size, libtiff reads an uncompressed
        // strip straight into the buffer without checking the strip's byte
        // count against the rows it must hold. The strip size was checked to
        // be strip_bytes, so the last strip's is `want`.
        const tmsize_t got = TIFFReadEncodedStrip(t, s, out + done, static_cast<tmsize_t>(-1));
        if (got < 0) {
            return std::unexpected(file.failure("cannot decode a strip"));
        }
        if (static_cast<std::uint64_t>(got) != want) {
            return std::unexpected(file.failure(fmt::format(
                "strip {} holds {} bytes of pixels, {} expected", s, got, want)));
        }
    }
    return {};
}

// Uncompressed strips, read straight from the file into their rows: libtiff
// would read each strip whole into a buffer of its own first, as large as the
// strip. What it checks is checked here: every strip holds its rows and lies
// within the file; then the bits are put in order and the samples in the
// machine's byte order, as libtiff does.
struct RawStrips {
    const Source* source;
    ChunkTable table;
    std::uint32_t rows = 0;  // per strip
    bool reverse_bits = false;
    bool swap_bytes = false;
};

std::expected<RawStrips, IoError> raw_strips(const Source& source, const TiffFile& file,
                                             const Layout& l, const Chunks& c, ChunkTable table) {
    for (std::uint32_t s = 0; s < c.count(l.height); ++s) {
        const std::uint64_t rows = std::min<std::uint64_t>(c.rows, l.height - std::uint64_t{s} * c.rows);
        if (table.counts[s] < rows * l.row_bytes) {
            return std::unexpected(IoError::tiff_refusal(fmt::format(
                "strip {} holds {} bytes, its {} rows take {}", s, table.counts[s], rows, rows * l.row_bytes)));
        }
        if (std::uint64_t{table.offsets[s]} + table.counts[s] > source.length()) {
            return std::unexpected(
                IoError::tiff_refusal(fmt::format("strip {} ends past the end of the file", s)));
        }
    }
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_FILLORDER, &fill_order);
    return RawStrips{&source, std::move(table), c.rows, fill_order != FILLORDER_MSB2LSB,
                     l.bits == 16 && TIFFIsByteSwapped(file.get()) != 0};
}

// Reads rows [first, last) into their place in `out`.
std::expected<void, IoError> read_raw_rows(const RawStrips& raw, const Layout& l, std::uint32_t first,
                                           std::uint32_t last, std::uint8_t* out) {
    for (std::uint32_t y = first; y < last;) {
        const std::uint32_t s = y / raw.rows;
        const std::uint32_t in_strip = y - s * raw.rows;
        const std::uint32_t rows = std::min(last - y, raw.rows - in_strip);
        std::uint8_t* to = out + std::uint64_t{y} * l.row_bytes;
        const std::uint64_t bytes = std::uint64_t{rows} * l.row_bytes;
        const std::int64_t got =
            raw.source->read_at(raw.table.offsets[s] + std::uint64_t{in_strip} * l.row_bytes, to, bytes);
        if (got < 0 || static_cast<std::uint64_t>(got) != bytes) {
            return std::unexpected(IoError::tiff_refusal(fmt::format("cannot read strip {}", s)));
        }
        if (raw.reverse_bits) {
            TIFFReverseBits(to, static_cast<tmsize_t>(bytes));
        }
        if (raw.swap_bytes) {
            TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(to), static_cast<tmsize_t>(bytes / 2));
        }
        y += rows;
    }
    return {};
}

// Contiguous chunk ranges per processor of the worker pool: enough that a
// slow range does not leave the others idle, few enough that opening a
// handle per range stays small beside its decoding.
constexpr std::uint32_t kRangesPerProcessor = 4;

std::uint32_t pool_ranges(std::uint32_t units) {
    const auto processors =
        static_cast<std::uint32_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    return std::max(std::min(units, processors * kRangesPerProcessor), 1u);
}

// Runs `range(r, first, last)` over `ranges` contiguous ranges of `units` on
// the worker pool. Of several failures the one in the lowest range is
// reported, as a front-to-back decode would report it.
template <class Range>
std::expected<void, IoError> in_ranges(std::uint32_t units, std::uint32_t ranges, const Range& range) {
    std::vector<std::optional<IoError>> errors(ranges);
    std::atomic<std::uint32_t> lowest_failed{ranges};
    // The pool's join already orders every range's rows and error before the
    // caller reads them. ThreadSanitizer cannot see into the pool, so each
    // range also hands them over through this counter, read after the join.
    std::atomic<std::uint32_t> handed_over{0};
    const auto run = [&](std::uint32_t r) {
        if (r > lowest_failed.load()) {
            return;
        }
        const auto first = static_cast<std::uint32_t>(std::uint64_t{units} * r / ranges);
        const auto last = static_cast<std::uint32_t>(std::uint64_t{units} * (r + 1) / ranges);
        std::expected<void, IoError> done = range(r, first, last);
        if (!done) {
            errors[r] = std::move(done.error());
            std::uint32_t seen = lowest_failed.load();
            while (r < seen && !lowest_failed.compare_exchange_weak(seen, r)) {
            }
        }
        handed_over.fetch_add(1, std::memory_order_acq_rel);
    };
    tbb::parallel_for(std::uint32_t{0}, ranges, run);
    (void)handed_over.load(std::memory_order_acquire);
    for (auto& e : errors) {
        if (e) {
            return std::unexpected(std::move(*e));
        }
    }
    return {};
}

// Decodes the whole first image, rows top to bottom, into `out` (exactly
// height × row_bytes bytes). Uncompressed strips are read in row ranges over
// the worker pool; other chunks are shared out in contiguous ranges, and
// since libtiff handles are not thread-safe, every range but the first opens
// a handle of its own on the same source, which must describe the same image.
std::expected<void, IoError> decode(const Source& source, const std::string& path,
                                    const TiffFile& file, const Layout& l, std::uint8_t* out) {
    const Chunks c = chunks_of(file.get(), l.height);
    const std::uint64_t pixel_bytes = std::uint64_t{l.spp} * (l.bits / 8);
    std::uint64_t tile_bytes = 0;
    if (c.tiled) {
        const tmsize_t libtiff_bytes = TIFFTileSize(file.get());
        tile_bytes = std::uint64_t{c.tile_width} * c.rows * pixel_bytes;
        if (c.tile_width == 0 || c.rows == 0 || libtiff_bytes <= 0 ||
            static_cast<std::uint64_t>(libtiff_bytes) != tile_bytes) {
            return std::unexpected(file.failure("unusable tile layout"));
        }
    } else if (static_cast<std::uint64_t>(TIFFStripSize64(file.get())) !=
               std::uint64_t{c.rows} * l.row_bytes) {
        return std::unexpected(file.failure("unusable strip layout"));
    }
    auto table = chunk_table(source.pixels(), c);
    if (!table) {
        return std::unexpected(table.error());
    }
    const std::uint32_t chunks = c.count(l.height);
    if (!c.tiled && std::uint64_t{chunks} * c.rows < l.height) {
        return std::unexpected(file.failure("the strips hold fewer rows than the image"));
    }
    if (!c.tiled && c.compression == COMPRESSION_NONE) {
        const auto raw = raw_strips(source, file, l, c, std::move(*table));
        if (!raw) {
            return std::unexpected(raw.error());
        }
        return in_ranges(l.height, pool_ranges(l.height), [&](std::uint32_t, std::uint32_t first,
                                                               std::uint32_t last) {
            return read_raw_rows(*raw, l, first, last, out);
        });
    }
    std::uint32_t ranges = pool_ranges(chunks);
    if (c.tiled) {
        // Each range decodes through a tile buffer of its own; together they
        // stay within the limit that one such buffer is held to.
        const std::uint64_t buffers = kMaxIntermediateBytes / tile_bytes;
        ranges = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(buffers, 1, ranges));
    }
    const auto decode_range = [&](std::uint32_t r, std::uint32_t first,
                                  std::uint32_t last) -> std::expected<void, IoError> {
        if (r == 0) {
            return decode_chunks(file, l, c, first, last, out);
        }
        auto own = TiffFile::open(source, path);
        if (!own) {
            return std::unexpected(own.error());
        }
        if (chunks_of(own->get(), l.height) != c || !same_image(own->get(), l)) {
            // The file was written over in place since the first handle read it.
            return std::unexpected(changed_error());
        }
        return decode_chunks(*own, l, c, first, last, out);
    };
    return in_ranges(chunks, ranges, decode_range);
}

}  // namespace

std::expected<FrameHeader, IoError> read_header(const std::string& path) {
    auto reader = FileReader::open(path);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    const auto start = read_file_start(*reader);
    if (!start) {
        return std::unexpected(start.error());
    }
    auto dirs = read_directories(*reader, start->big_endian, start->first_directory, start->length);
    if (!dirs) {
        return std::unexpected(dirs.error());
    }
    const auto width = first_number(dirs->main, 256);
    const auto height = first_number(dirs->main, 257);
    if (!width || !height) {
        return std::unexpected(IoError::format("image size is missing"));
    }
    if (auto r = check_colour(dirs->main); !r) {
        return std::unexpected(r.error());
    }
    const auto bits = check_bit_depth(dirs->main);
    if (!bits) {
        return std::unexpected(bits.error());
    }
    if (const auto format = first_number(dirs->main, 339); format && *format != 1) {
        return std::unexpected(IoError::unsupported("only unsigned integer samples are supported"));
    }
    if (const auto planar = first_number(dirs->main, 284); planar && *planar != 1) {
        return std::unexpected(
            IoError::unsupported("planar (separated channel) images are not supported yet"));
    }
    FrameHeader header;
    header.metadata = FrameMetadata::from_directories(*dirs);
    header.directories = std::move(*dirs);
    header.width = *width;
    header.height = *height;
    header.bits_per_sample = *bits;
    return header;
}

namespace {

std::expected<core::RgbImage16, IoError> decode_rgb16(const Source& source, const std::string& path,
                                                      std::vector<std::uint16_t> storage) {
    auto file = TiffFile::open(source, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    TIFF* t = file->get();
    Layout l;
    std::uint16_t photometric = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width) != 1 ||
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height) != 1 ||
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
        return std::unexpected(file->failure("the image size or colour type is missing"));
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.sample_format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);

    const ColourType colour = colour_type(photometric, l.spp, l.bits, extra_count);
    const std::uint16_t n = colour.samples;
    if (n == 0) {
        return std::unexpected(IoError::unsupported(
            fmt::format("pixel format {}; Quorel reads 8- and 16-bit RGB", colour.text)));
    }
    if (planar != PLANARCONFIG_CONTIG) {
        return std::unexpected(IoError::tiff_refusal("separate colour planes cannot be decoded"));
    }
    // Sizes the file declares are multiplied in 128 bits, where no product of
    // them wraps, and held to their limits before any is used; every size
    // below is then bounded by them.
    const std::uint64_t sample_bytes = l.bits / 8;
    const Wide decoded = Wide{l.width} * n * sample_bytes * l.height;
    if (decoded > kMaxDecodedBytes) {
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "the image needs {} bytes decoded, above the limit of {} bytes (256 MiB)", decoded,
            kMaxDecodedBytes)));
    }
    l.row_bytes = std::uint64_t{l.width} * n * sample_bytes;
    const std::uint32_t striles = TIFFIsTiled(t) != 0 ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    if (std::uint64_t{striles} * 4 > kMaxDirectoryValueBytes) {
        return std::unexpected(strile_limit_error(striles));
    }
    const auto scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(t));
    if (scanline != l.row_bytes) {
        return std::unexpected(file->failure(
            fmt::format("rows of {} bytes, {} expected", scanline, l.row_bytes)));
    }
    // A tile is decoded into a buffer of its own, sized by the file alone: a
    // small image may declare tiles of gigabytes.
    if (TIFFIsTiled(t) != 0) {
        std::uint32_t tw = 0;
        std::uint32_t th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const Wide tile_bytes = Wide{tw} * th * n * sample_bytes;
        if (tile_bytes > kMaxIntermediateBytes) {
            return std::unexpected(IoError::tiff_refusal(fmt::format(
                "a tile of {}x{} pixels needs a buffer of {} bytes, above the limit of {} bytes "
                "(128 MiB)",
                tw, th, tile_bytes, kMaxIntermediateBytes)));
        }
    }

    const std::size_t count = static_cast<std::size_t>(std::uint64_t{l.width} * l.height * n);
    // A buffer with room enough is taken over as it is: its old samples are
    // all overwritten, and a buffer of the same size is neither cleared nor
    // faulted in again.
    std::vector<std::uint16_t> samples;
    if (storage.capacity() >= count) {
        samples = std::move(storage);
    }
    storage = {};
    const auto make_room = [&] {
        if (samples.capacity() < count) {
            core::reserve_large(samples, count);
        }
        samples.resize(count);
    };
    try {
        if (l.bits == 16) {
            make_room();
            if (auto r = decode(source, path, *file, l, reinterpret_cast<std::uint8_t*>(samples.data())); !r) {
                return std::unexpected(r.error());
            }
        } else {
            std::vector<std::uint8_t> bytes;
            core::reserve_large(bytes, count);
            bytes.resize(count);
            if (auto r = decode(source, path, *file, l, bytes.data()); !r) {
                return std::unexpected(r.error());
            }
            if (l.sample_format == SAMPLEFORMAT_UINT) {
                make_room();
                std::transform(bytes.begin(), bytes.end(), samples.begin(),
                               [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); });
            }
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::from_errno(ENOMEM));
    }
    if (l.sample_format != SAMPLEFORMAT_UINT) {
        return std::unexpected(IoError::unsupported("unexpected sample type"));
    }
    if (n > 3) {
        // Keeps R, G, B of every whole group of n samples, front to back in place.
        const std::size_t pixels = samples.size() / n;
        for (std::size_t p = 0; p < pixels; ++p) {
            samples[p * 3] = samples[p * n];
            samples[p * 3 + 1] = samples[p * n + 1];
            samples[p * 3 + 2] = samples[p * n + 2];
        }
        samples.resize(pixels * 3);
        samples.shrink_to_fit();
    }
    auto image = core::RgbImage16::from_samples(l.width, l.height, std::move(samples));
    if (!image) {
        return std::unexpected(IoError::format(fmt::format("decoded pixel buffer: {}", image.error())));
    }
    return std::move(*image);
}

}  // namespace

std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path) {
    return read_rgb16(path, {});
}

std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path,
                                                    std::vector<std::uint16_t> storage) {
    const auto source = Source::open(path);
    if (!source) {
        return std::unexpected(source.error());
    }
    auto image = decode_rgb16(*source, path, std::move(storage));
    // Whatever was read of a file written over meanwhile, decoded or refused,
    // may hold bytes of either version.
    if (auto r = source->unchanged(); !r) {
        return std::unexpected(r.error());
    }
    return image;
}

}  // namespace quorel::io
