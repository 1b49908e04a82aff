/*
 * Writes the harness's output images without an image library's writer: write_float_tiff streams
 * the rows of a float span through libtiff into one uncompressed strip, and write_png builds the
 * whole PNG in memory (unfiltered rows, one libdeflate zlib stream, CRC-checked chunks) and writes
 * it with a single fwrite. Both return an empty string on success or a message from write_error.
 * That message uses the errno saved right after the failing call, before TIFFClose or fclose can
 * change it.
 */
#include "images.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <tiffio.h>

namespace quorel::pipeline {

std::string write_error(const std::string& what, int error_number) {
    // Zero means no reason is known, so the message carries no system text.
    if (error_number == 0) {
        return fmt::format("cannot write {}", what);
    }
    return fmt::format("cannot write {}: {}", what, std::generic_category().message(error_number));
}

std::string write_float_tiff(const std::string& path, std::span<const float> values, std::uint32_t width,
                             std::uint32_t height) {
    // Cleared first so that a failure that sets no errno reports zero, giving the plain message.
    errno = 0;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) {
        return write_error(path, errno);
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // All rows go in one strip, so libtiff holds the whole image until the flush.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<float> row(width);
    // The scanlines only fill libtiff's strip; the strip and the directory
    // reach the file in the flush, so a full disk or the file-size limit
    // shows there.
    bool written = true;
    errno = 0;
    for (std::uint32_t y = 0; y < height && written; ++y) {
        // `values` must hold at least width × height floats, since row y starts at y × width. The
        // row is copied because TIFFWriteScanline takes a non-const buffer.
        std::copy_n(values.begin() + std::size_t{y} * width, width, row.begin());
        written = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    // The flush is only tried when every scanline was accepted.
    written = written && TIFFFlush(tif) == 1;
    const int error_number = errno;
    TIFFClose(tif);
    return written ? std::string() : write_error(path, error_number);
}

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Most significant byte first, as PNG stores every integer.
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so it starts after the length
    // bytes.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

}  // namespace

std::string write_png(const std::string& path, const render::PreviewImage& image) {
    // Filter type 0 (none) on every row, then one zlib stream.
    std::vector<std::uint8_t> raw;
    // Each row is 3 bytes per pixel plus a filter byte: a 4 × 2 image gives (12 + 1) × 2 = 26
    // bytes.
    raw.reserve((std::size_t{image.width} * 3 + 1) * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Source pixels are 4 bytes each, and only the first 3 are copied.
            const std::size_t i = (std::size_t{y} * image.width + x) * 4;
            raw.insert(raw.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                       image.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
        }
    }
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
        libdeflate_alloc_compressor(6), libdeflate_free_compressor);
    std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c.get(), raw.size()));
    // The buffer is shrunk to the size actually produced.
    z.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), z.data(), z.size()));

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, image.width);
    put_u32(ihdr, image.height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return write_error(path, errno);
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    const int error_number = errno;
    const bool closed = std::fclose(f) == 0;
    // If fwrite succeeded but fclose failed, the errno left by fclose names the reason.
    return written && closed ? std::string() : write_error(path, written ? errno : error_number);
}

}  // namespace quorel::pipeline
