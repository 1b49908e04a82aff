// A frame's pixels as 16-bit RGB: libtiff, opened per read on the read's own
// source, decodes them; the colour type is checked before any pixel is
// decoded, and the samples are widened and reduced to R, G, B after.
#include "io/read.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tiffio.h>

#include "core/memory.hpp"
#include "io/decoder_directory.hpp"
#include "io/range_decode.hpp"
#include "io/source.hpp"
#include "io/tiff_file.hpp"

namespace quorel::io {
namespace {

using detail::Layout;
using detail::Source;
using detail::TiffFile;

// Wide enough for the product of four 32-bit sizes.
__extension__ typedef unsigned __int128 Wide;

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

std::expected<core::RgbImage16, IoError> decode_rgb16(const Source& source, const std::string& path,
                                                      std::vector<std::uint16_t> storage) {
    auto file = TiffFile::open(source, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    TIFF* t = file->get();
    const std::optional<Layout> layout = detail::layout_of(t);
    std::uint16_t photometric = 0;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (!layout || TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
        return std::unexpected(file->failure("the image size or colour type is missing"));
    }
    const Layout& l = *layout;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);

    const ColourType colour = colour_type(photometric, l.spp, l.bits, extra_count);
    const std::uint16_t n = colour.samples;
    if (n == 0) {
        return std::unexpected(IoError::unsupported(
            fmt::format("pixel format {}; Quorel reads 8- and 16-bit RGB", colour.text)));
    }
    if (l.planar != PLANARCONFIG_CONTIG) {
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
    const std::uint32_t striles = TIFFIsTiled(t) != 0 ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    if (auto r = detail::within_strile_limit(striles); !r) {
        return std::unexpected(r.error());
    }
    const std::uint64_t row_bytes = std::uint64_t{l.width} * n * sample_bytes;
    if (l.row_bytes != row_bytes) {
        return std::unexpected(file->failure(
            fmt::format("rows of {} bytes, {} expected", l.row_bytes, row_bytes)));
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
            if (auto r = detail::decode(source, path, *file, l, reinterpret_cast<std::uint8_t*>(samples.data())); !r) {
                return std::unexpected(r.error());
            }
        } else {
            std::vector<std::uint8_t> bytes;
            core::reserve_large(bytes, count);
            bytes.resize(count);
            if (auto r = detail::decode(source, path, *file, l, bytes.data()); !r) {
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
