// A frame's first image decoded into one buffer by ranges of rows on the
// worker pool: read straight from the file where its strips are
// uncompressed, inflated here where they are Deflate, else decoded by libtiff
// with a handle of its own per range; every size and table is held to the
// image, and the buffers of all ranges together to the intermediate limit
// (beyond it only a single stream that the file holds), before a byte is
// decoded.
#include "io/range_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "io/decode_limits.hpp"
#include "io/inflate.hpp"

namespace quorel::io::detail {
namespace {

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

// The file's own strip or tile table, by which strips are read straight from
// the file: it must list every strip or tile of the image. (libtiff, shown a
// shorter one, warns that it ignored it, and the handle is refused.)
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
        const auto counted = [](std::size_t n, std::string_view noun) {
            return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
        };
        return std::unexpected(IoError::tiff_refusal(fmt::format(
            "the image has {}, but its table lists {} and {}", counted(c.stored, c.tiled ? "tile" : "strip"),
            counted(table.offsets.size(), "offset"), counted(table.counts.size(), "byte count"))));
    }
    return table;
}

// The most bytes libtiff reads of one of the image's streams into a buffer
// of its own: a stream's count, or what of it lies within the file. The
// table may list more offsets or counts than the image has chunks.
std::uint64_t largest_stream(const Source& source, const ChunkTable& table, const Chunks& c) {
    std::uint64_t largest = 0;
    for (std::uint32_t k = 0; k < c.stored; ++k) {
        const std::uint64_t within = source.length() - std::min<std::uint64_t>(table.offsets[k], source.length());
        largest = std::max(largest, std::min<std::uint64_t>(table.counts[k], within));
    }
    return largest;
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
        return file.as_stored();
    }
    const std::uint64_t strip_bytes = std::uint64_t{c.rows} * l.row_bytes;
    for (std::uint32_t s = first; s < last && std::uint64_t{s} * strip_bytes < total; ++s) {
        const std::uint64_t done = s * strip_bytes;
        const std::uint64_t want = std::min(strip_bytes, total - done);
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
    return file.as_stored();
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

// Deflate chunks, inflated here from the file's own table rather than by
// libtiff, whose result depends on the library it was built with (see
// io/inflate.hpp); then, as libtiff does, the samples put in the machine's
// byte order and the horizontal predictor undone.
struct DeflateChunks {
    const Source* source;
    ChunkTable table;
    std::uint64_t held = 0;  // bytes of one stream a range may hold whole
    std::uint32_t tiles_across = 0;
    bool reverse_bits = false;
    bool swap_bytes = false;
    bool predicted = false;
};

std::expected<DeflateChunks, IoError> deflate_chunks(const Source& source, const TiffFile& file,
                                                     const Layout& l, const Chunks& c, ChunkTable table,
                                                     std::uint64_t held) {
    std::uint16_t predictor = PREDICTOR_NONE;
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(file.get(), TIFFTAG_FILLORDER, &fill_order);
    if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) {
        return std::unexpected(IoError::tiff_refusal(
            fmt::format("predictor {} is not supported", predictor)));
    }
    const std::uint32_t across = c.tiled ? l.width / c.tile_width + (l.width % c.tile_width != 0 ? 1u : 0u) : 0;
    return DeflateChunks{&source,
                         std::move(table),
                         held,
                         across,
                         fill_order != FILLORDER_MSB2LSB,
                         l.bits == 16 && TIFFIsByteSwapped(file.get()) != 0,
                         predictor == PREDICTOR_HORIZONTAL};
}

// Each sample plus the one a pixel before it, left to right, over `n` samples
// of whole pixels: the horizontal predictor stored their differences, modulo
// the sample's range. With the samples per pixel known to the compiler, the
// pixel's running sums stay in registers rather than being read back from
// the row: about three times as fast for RGB.
template <class T, std::uint16_t Spp>
void accumulate_pixels(T* s, std::uint64_t n) {
    T sum[Spp];
    std::copy_n(s, Spp, sum);
    for (std::uint64_t i = Spp; i < n; i += Spp) {
        for (std::uint16_t k = 0; k < Spp; ++k) {
            sum[k] = static_cast<T>(sum[k] + s[i + k]);
            s[i + k] = sum[k];
        }
    }
}

template <class T>
void accumulate(T* s, std::uint64_t n, std::uint16_t spp) {
    switch (spp) {
        case 3:
            return accumulate_pixels<T, 3>(s, n);
        case 4:
            return accumulate_pixels<T, 4>(s, n);
        default:
            for (std::uint64_t i = spp; i < n; ++i) {
                s[i] = static_cast<T>(s[i] + s[i - spp]);
            }
    }
}

// One row's `bytes` inflated bytes, or its first `bytes` for a tile at the
// image's right edge: the samples to their left never depend on those past it.
void restore_samples(const DeflateChunks& d, const Layout& l, std::uint8_t* row, std::uint64_t bytes) {
    if (d.swap_bytes) {
        TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(row), static_cast<tmsize_t>(bytes / 2));
    }
    if (d.predicted) {
        if (l.bits == 16) {
            accumulate(reinterpret_cast<std::uint16_t*>(row), bytes / 2, l.spp);
        } else {
            accumulate(row, bytes, l.spp);
        }
    }
}

// Inflates chunks [first, last) into their rows of `out`, stopping at the
// first refusal.
std::expected<void, IoError> inflate_chunks(const DeflateChunks& d, const Layout& l, const Chunks& c,
                                            std::uint32_t first, std::uint32_t last, std::uint8_t* out) {
    ChunkInflater inflater(d.held);
    const auto inflate = [&](std::uint32_t k, std::uint8_t* to,
                             std::uint64_t size) -> std::expected<void, IoError> {
        const char* noun = c.tiled ? "tile" : "strip";
        const std::uint64_t offset = d.table.offsets[k];
        const std::uint64_t count = d.table.counts[k];
        if (offset + count > d.source->length()) {
            return std::unexpected(
                IoError::tiff_refusal(fmt::format("{} {} ends past the end of the file", noun, k)));
        }
        if (auto r = inflater.inflate(*d.source, offset, count, d.reverse_bits, to, size); !r) {
            return std::unexpected(IoError::tiff_refusal(fmt::format("{} {} {}", noun, k, r.error())));
        }
        return {};
    };
    if (c.tiled) {
        const std::uint64_t pixel_bytes = std::uint64_t{l.spp} * (l.bits / 8);
        const std::uint64_t tile_row_bytes = c.tile_width * pixel_bytes;
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_row_bytes * c.rows));
        for (std::uint32_t k = first; k < last; ++k) {
            const std::uint64_t y = std::uint64_t{k} * c.rows;
            const std::uint64_t rows = std::min<std::uint64_t>(c.rows, l.height - y);
            for (std::uint32_t j = 0; j < d.tiles_across; ++j) {
                if (auto r = inflate(k * d.tiles_across + j, tile.data(), tile.size()); !r) {
                    return r;
                }
                const std::uint64_t x = std::uint64_t{j} * c.tile_width;
                const std::uint64_t bytes = std::min<std::uint64_t>(c.tile_width, l.width - x) * pixel_bytes;
                for (std::uint64_t r = 0; r < rows; ++r) {
                    std::uint8_t* to = out + (y + r) * l.row_bytes + x * pixel_bytes;
                    std::memcpy(to, tile.data() + r * tile_row_bytes, bytes);
                    restore_samples(d, l, to, bytes);
                }
            }
        }
        return {};
    }
    const std::uint64_t strip_bytes = std::uint64_t{c.rows} * l.row_bytes;
    const std::uint64_t total = l.row_bytes * l.height;
    for (std::uint32_t s = first; s < last; ++s) {
        const std::uint64_t done = s * strip_bytes;
        const std::uint64_t want = std::min(strip_bytes, total - done);
        if (auto r = inflate(s, out + done, want); !r) {
            return r;
        }
        for (std::uint64_t row = done; row < done + want; row += l.row_bytes) {
            restore_samples(d, l, out + row, l.row_bytes);
        }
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
    };
    tbb::parallel_for(std::uint32_t{0}, ranges, run);
    for (auto& e : errors) {
        if (e) {
            return std::unexpected(std::move(*e));
        }
    }
    return {};
}

}  // namespace

std::optional<Layout> layout_of(TIFF* t) {
    Layout l;
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width) != 1 || TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height) != 1) {
        return std::nullopt;
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.sample_format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    l.row_bytes = static_cast<std::uint64_t>(TIFFScanlineSize64(t));
    return l;
}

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
    // Every range holds its buffers at the same time as the others: a tile
    // and either a window of its stream or, where libtiff decodes, the
    // largest stream libtiff can read whole. The reader's own, the tile and
    // the window, stay within the intermediate limit together. A stream is
    // bytes the file holds, and libtiff reads one whole before it decodes any
    // of it: one that does not fit beside the tile within the limit is still
    // read, by a single range, which holds one stream at a time, as a frame
    // stored in one large strip needs.
    const bool deflate = c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_DEFLATE;
    const std::uint64_t own = tile_bytes + (deflate ? kInflateWindowBytes : 0);
    if (own > kMaxIntermediateBytes) {
        return std::unexpected(IoError::tiff_refusal(
            fmt::format("decoding a tile needs {} bytes of buffers, above the limit of {} bytes (128 MiB)",
                        own, kMaxIntermediateBytes)));
    }
    const std::uint64_t per_range = own + (deflate ? 0 : largest_stream(source, *table, c));
    const auto ranges = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(kMaxIntermediateBytes / std::max<std::uint64_t>(per_range, 1), 1,
                                  pool_ranges(chunks)));
    if (deflate) {
        const auto d = deflate_chunks(source, file, l, c, std::move(*table),
                                      kMaxIntermediateBytes / ranges - tile_bytes);
        if (!d) {
            return std::unexpected(d.error());
        }
        return in_ranges(chunks, ranges, [&](std::uint32_t, std::uint32_t first, std::uint32_t last) {
            return inflate_chunks(*d, l, c, first, last, out);
        });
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
        if (chunks_of(own->get(), l.height) != c || layout_of(own->get()) != l) {
            // The file was written over in place since the first handle read it.
            return std::unexpected(changed_error());
        }
        return decode_chunks(*own, l, c, first, last, out);
    };
    return in_ranges(chunks, ranges, decode_range);
}

}  // namespace quorel::io::detail
