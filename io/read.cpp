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

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tiffio.h>

#include "core/memory.hpp"

namespace quorel::io {
namespace {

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
    return start;
}

// libtiff holds every strip or tile offset (and byte count) as 64 bits.
IoError strile_limit_error(std::uint64_t striles) {
    return IoError::tiff(fmt::format(
        "{} strip or tile offsets take {} bytes, above the directory value limit of {} bytes (1 MiB)",
        striles, striles * 4, kMaxDirectoryValueBytes));
}

// libtiff reads and keeps every value of the first directory when it opens a
// file, whatever decoding needs. The values are measured first: the metadata
// blocks that cameras write and the export carries keep the header reader's
// 64 MiB, every other value is held to the decoding library's 1 MiB (the
// strip and tile arrays counted as libtiff's offsets are), and all of them
// together to the header reader's limit. A file whose directory cannot be
// measured is left to libtiff, which refuses it in its own words.
std::expected<void, IoError> check_directory_cost(FileReader& reader) {
    const auto start = read_file_start(reader);
    if (!start) {
        return {};
    }
    const auto values =
        declared_values(reader, start->big_endian, start->first_directory, start->length);
    if (!values) {
        return {};
    }
    std::uint64_t total = 0;
    for (const DeclaredValue& v : *values) {
        const bool metadata = is_opaque_block(v.tag);
        const bool striles = v.tag == 273 || v.tag == 279 || v.tag == 324 || v.tag == 325;
        if (striles && std::uint64_t{v.count} * 4 > kMaxDirectoryValueBytes) {
            return std::unexpected(strile_limit_error(v.count));
        }
        const std::uint64_t limit = metadata ? kMaxValueBytes : kMaxDirectoryValueBytes;
        if (!striles && v.bytes > limit) {
            return std::unexpected(IoError::tiff(fmt::format(
                "tag {} holds {} bytes, above the directory value limit of {} bytes ({} MiB)", v.tag,
                v.bytes, limit, limit >> 20)));
        }
        total += v.bytes > 4 ? v.bytes : 0;
    }
    if (total > kMaxDirectoriesBytes) {
        return std::unexpected(IoError::tiff(fmt::format(
            "the directory's values take {} bytes, above the limit of {} bytes (64 MiB) together",
            total, kMaxDirectoriesBytes)));
    }
    return {};
}

// Collects libtiff's messages of one call; never printed.
struct Messages {
    std::string errors;
    std::string warnings;

    std::string text(std::string_view fallback) const {
        if (!errors.empty()) {
            return errors;
        }
        if (!warnings.empty()) {
            return fmt::format("{} ({})", fallback, warnings);
        }
        return std::string(fallback);
    }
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
    static std::expected<TiffFile, IoError> open(const std::string& path) {
        auto reader = FileReader::open(path);
        if (!reader) {
            return std::unexpected(reader.error());
        }
        if (auto r = check_directory_cost(*reader); !r) {
            return std::unexpected(r.error());
        }
        // libtiff gets the same file the measure read, whatever the path names
        // by now, from its start: the duplicate shares the file position,
        // which finding the length moved to the end.
        const int fd = ::fcntl(reader->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(error));
        }
        TiffFile file;
        file.messages_ = std::make_unique<Messages>();
        std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            static_cast<tmsize_t>(kMaxIntermediateBytes));
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, file.messages_.get());
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, file.messages_.get());
        // Not memory-mapped: the pixel decoding opens one handle per task, and
        // every mapping torn down would flush the TLBs of all the threads.
        file.tiff_.reset(TIFFFdOpenExt(fd, path.c_str(), "rm", options.get()));
        if (!file.tiff_) {
            ::close(fd);
            return std::unexpected(file.failure("cannot read the first image"));
        }
        return file;
    }

    TIFF* get() const { return tiff_.get(); }
    IoError failure(std::string_view fallback) const { return IoError::tiff(messages_->text(fallback)); }

private:
    // Declared first so that it outlives the handle, whose close may still report.
    std::unique_ptr<Messages> messages_;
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

// Decodes chunks [first, last) into their rows of `out` (height × row_bytes
// bytes), stopping at the first failure.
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
            const std::uint32_t y = k * c.rows;
            for (std::uint32_t x = 0; x < l.width; x += c.tile_width) {
                if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) {
                    return std::unexpected(file.failure("cannot decode a tile"));
                }
                const std::uint32_t rows = std::min(c.rows, l.height - y);
                const std::size_t bytes = std::min(c.tile_width, l.width - x) * pixel_bytes;
                for (std::uint32_t r = 0; r < rows; ++r) {
                    std::memcpy(out + (std::uint64_t{y} + r) * l.row_bytes + x * pixel_bytes,
                                tile.data() + std::uint64_t{r} * c.tile_width * pixel_bytes, bytes);
                }
            }
        }
        return {};
    }
    const std::uint64_t strip_bytes = std::uint64_t{c.rows} * l.row_bytes;
    for (std::uint32_t s = first; s < last; ++s) {
        const std::uint64_t done = s * strip_bytes;
        const std::uint64_t want = std::min(strip_bytes, total - done);
        const tmsize_t got = TIFFReadEncodedStrip(t, s, out + done, static_cast<tmsize_t>(want));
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

// Contiguous chunk ranges per processor of the worker pool: enough that a
// slow range does not leave the others idle, few enough that opening a
// handle per range stays small beside its decoding.
constexpr std::uint32_t kRangesPerProcessor = 4;

// Decodes the whole first image, rows top to bottom, into `out` (exactly
// height × row_bytes bytes). The chunks are shared out in contiguous ranges
// over the worker pool; libtiff handles are not thread-safe, so every range
// but the first opens the file again with a handle of its own, which must
// describe the same image. Of several failures the one in the lowest chunk is
// reported, as a front-to-back decode would report it.
std::expected<void, IoError> decode(const std::string& path, const TiffFile& file, const Layout& l,
                                    std::uint8_t* out) {
    const Chunks c = chunks_of(file.get(), l.height);
    const std::uint32_t chunks = c.count(l.height);
    const auto processors =
        static_cast<std::uint32_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    std::uint32_t ranges = std::max(std::min(chunks, processors * kRangesPerProcessor), 1u);
    if (c.tiled) {
        const tmsize_t tile_bytes = TIFFTileSize(file.get());
        const std::uint64_t pixel_bytes = std::uint64_t{l.spp} * (l.bits / 8);
        if (c.tile_width == 0 || c.rows == 0 || tile_bytes <= 0 ||
            static_cast<std::uint64_t>(tile_bytes) !=
                std::uint64_t{c.tile_width} * c.rows * pixel_bytes) {
            return std::unexpected(file.failure("unusable tile layout"));
        }
        // Each range decodes through a tile buffer of its own; together they
        // stay within the limit that one such buffer is held to.
        const std::uint64_t buffers = kMaxIntermediateBytes / static_cast<std::uint64_t>(tile_bytes);
        ranges = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(buffers, 1, ranges));
    }
    std::vector<std::optional<IoError>> errors(ranges);
    std::atomic<std::uint32_t> lowest_failed{ranges};
    // The pool's join already orders every range's rows and error before the
    // caller reads them. ThreadSanitizer cannot see into the pool, so each
    // range also hands them over through this counter, read after the join.
    std::atomic<std::uint32_t> handed_over{0};
    const auto decode_range = [&](std::uint32_t r) {
        if (r > lowest_failed.load()) {
            return;
        }
        const auto first = static_cast<std::uint32_t>(std::uint64_t{chunks} * r / ranges);
        const auto last = static_cast<std::uint32_t>(std::uint64_t{chunks} * (r + 1) / ranges);
        std::expected<void, IoError> done;
        if (r == 0) {
            done = decode_chunks(file, l, c, first, last, out);
        } else if (auto own = TiffFile::open(path); !own) {
            done = std::unexpected(own.error());
        } else if (chunks_of(own->get(), l.height) != c || !same_image(own->get(), l)) {
            done = std::unexpected(IoError::tiff("the file changed while it was decoded"));
        } else {
            done = decode_chunks(*own, l, c, first, last, out);
        }
        if (!done) {
            errors[r] = std::move(done.error());
            std::uint32_t seen = lowest_failed.load();
            while (r < seen && !lowest_failed.compare_exchange_weak(seen, r)) {
            }
        }
        handed_over.fetch_add(1, std::memory_order_acq_rel);
    };
    tbb::parallel_for(std::uint32_t{0}, ranges, decode_range);
    (void)handed_over.load(std::memory_order_acquire);
    for (auto& e : errors) {
        if (e) {
            return std::unexpected(std::move(*e));
        }
    }
    if (!c.tiled && std::uint64_t{chunks} * c.rows < l.height) {
        return std::unexpected(file.failure("the strips hold fewer rows than the image"));
    }
    return {};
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

std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path) {
    return read_rgb16(path, {});
}

std::expected<core::RgbImage16, IoError> read_rgb16(const std::string& path,
                                                    std::vector<std::uint16_t> storage) {
    auto file = TiffFile::open(path);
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
        return std::unexpected(IoError::tiff("separate colour planes cannot be decoded"));
    }
    const std::uint64_t sample_bytes = l.bits / 8;
    l.row_bytes = std::uint64_t{l.width} * n * sample_bytes;
    const std::uint64_t decoded = l.row_bytes * l.height;
    if (decoded > kMaxDecodedBytes) {
        return std::unexpected(IoError::tiff(fmt::format(
            "the image needs {} bytes decoded, above the limit of {} bytes (256 MiB)", decoded,
            kMaxDecodedBytes)));
    }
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
        const std::uint64_t tile_bytes = std::uint64_t{tw} * th * n * sample_bytes;
        if (tile_bytes > kMaxIntermediateBytes) {
            return std::unexpected(IoError::tiff(fmt::format(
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
            if (auto r = decode(path, *file, l, reinterpret_cast<std::uint8_t*>(samples.data())); !r) {
                return std::unexpected(r.error());
            }
        } else {
            std::vector<std::uint8_t> bytes;
            core::reserve_large(bytes, count);
            bytes.resize(count);
            if (auto r = decode(path, *file, l, bytes.data()); !r) {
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

}  // namespace quorel::io
