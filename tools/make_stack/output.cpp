/*
 * Writes a planned stack to disk: the frames, the true depth as raw floats and as a float TIFF, a
 * sharp all-in-focus image, and a JSON file of the ground truth. write_stack creates <out>/stack
 * and refuses one that already holds files. It makes one sRGB profile that the frames and the
 * sharp image share, then writes each output in a fixed order and returns the first error. Frames
 * pass through a TBB pipeline: a serial stage renders and exposes them in order into one reused
 * scratch buffer, and a parallel stage encodes and writes them through the fixture library.
 */
#include "tools/make_stack/output.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <lcms2.h>
#include <tbb/parallel_pipeline.h>
#include <tiffio.h>

#include "tools/make_stack/optics.hpp"
#include "tools/make_stack/sensor.hpp"
#include "tools/make_stack/truth.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::make_stack {
namespace {

namespace fs = std::filesystem;

// Rendering takes about 16 bytes per pixel, in buffers kept for the next
// frame; an exposed frame waiting for its compressor takes 6. This many
// frames in flight keep the compressors busy without holding the whole stack.
constexpr std::size_t kFramesInFlight = 6;
// LZW and uncompressed frames: strips of about 256 KiB of raw rows.
constexpr std::size_t kStripBytes = 256 * 1024;

// Builds the fixture's TIFF settings for frame f: sample depth and compression from the options, a
// predictor whenever compressing, the strip height, the shared profile and the tags. The focus
// distance goes in as the rational distance_tenth_mm / 10000 metres, in XMP, in Exif or nowhere,
// according to DistanceTag; for example, 3000 tenths of a millimetre becomes 3000/10000 = 0.3 m.
fixture::Options frame_options(const StackPlan& plan, const std::vector<std::uint8_t>& icc, std::size_t f) {
    const StackOptions& o = plan.options;
    const FramePlan& frame = plan.frames[f];
    fixture::Options t;
    t.bits = o.bits;
    t.compression = o.compression == Compression::None  ? fixture::Compression::None
                    : o.compression == Compression::Lzw ? fixture::Compression::Lzw
                                                        : fixture::Compression::Deflate;
    t.predictor = o.compression != Compression::None;
    // libtiff hands a Deflate strip to libdeflate, several times faster than
    // zlib, only when the strip arrives in one piece, and the fixture writes
    // row by row: one row per strip, for less than 1 % in size.
    const std::size_t row_bytes = std::size_t{o.width} * 3 * (o.bits / 8);
    // Without Deflate, each strip holds kStripBytes / row_bytes rows, and never fewer than one.
    // For example, a 2400-wide 16-bit frame has 2400 × 3 × 2 = 14400 bytes per row, so a strip
    // holds 262144 / 14400 = 18 rows; a row longer than 256 KiB still gets a strip of its own.
    t.rows_per_strip = o.compression == Compression::Deflate
                           ? 1
                           : static_cast<std::uint32_t>(std::max<std::size_t>(1, kStripBytes / row_bytes));
    t.icc = icc;
    t.make = "Quorel";
    t.model = "Synthetic focus stack";
    t.software = "make_stack 1.0";
    if (o.distances == DistanceTag::Xmp) {
        t.xmp = fixture::xmp_focus_distance(frame.distance_tenth_mm, 10000);
    }
    t.exif.push_back(fixture::Field::ascii(fixture::kDateTimeOriginal, frame.date_time));
    if (o.distances == DistanceTag::Exif) {
        t.exif.push_back(fixture::Field::rational(fixture::kSubjectDistance, frame.distance_tenth_mm, 10000));
    }
    t.exif.push_back(fixture::Field::ascii(fixture::kSubSecTimeOriginal, frame.sub_sec));
    t.exif.push_back(fixture::Field::longs(fixture::kPixelXDimension, {o.width}));
    t.exif.push_back(fixture::Field::longs(fixture::kPixelYDimension, {o.height}));
    return t;
}

// Renders frame f's light into scratch, then quantises it with expose. The returned pixels are
// built from expose's result, not from scratch, so the next call may overwrite scratch.
fixture::Pixels exposed(const StackPlan& plan, std::size_t f, OpticsScratch& scratch) {
    render_optics(plan, f, scratch);
    const FloatImage& light = scratch.image;
    // Any bit depth other than 8 takes the 16-bit path.
    if (plan.options.bits == 8) {
        return fixture::Pixels::from(expose<std::uint8_t>(plan, f, light));
    }
    core::RgbImage16 image = expose<std::uint16_t>(plan, f, light);
    const std::uint32_t width = image.width();
    const std::uint32_t height = image.height();
    // Moved, not copied: a 24-megapixel frame is 144 MB.
    return {width, height, 3, std::move(image).into_samples()};
}

// The first stage is serial and in order, so next and scratch need no lock; the second stage
// writes frames concurrently, and guard serialises the error record and the report calls. After a
// failure, the first stage stops issuing frames, but frames already in flight still finish. Only
// the first error message is kept.
std::expected<void, std::string> write_frames(const StackPlan& plan, const fs::path& folder,
                                              const std::vector<std::uint8_t>& icc,
                                              const std::function<void(const std::string&)>& report) {
    const std::size_t n = plan.frames.size();
    std::size_t next = 0;
    OpticsScratch scratch;  // frames are rendered one after the other
    std::atomic<bool> failed{false};
    std::mutex guard;
    std::optional<std::string> first_error;
    using Job = std::pair<std::size_t, std::shared_ptr<fixture::Pixels>>;
    // At most kFramesInFlight jobs are alive at once. Each job holds the pixels behind a
    // shared_ptr, so passing it between stages does not copy the frame, and its index tells the
    // writer which file name and tags to use.
    tbb::parallel_pipeline(
        kFramesInFlight,
        tbb::make_filter<void, Job>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& control) -> Job {
                                        // failed is atomic and read here without the lock; a
                                        // writer's failure stops production at the next item this
                                        // stage is asked for.
                                        if (next == n || failed) {
                                            control.stop();
                                            // After stop(), the pipeline ignores the returned
                                            // value.
                                            return {};
                                        }
                                        const std::size_t f = next++;
                                        return {f, std::make_shared<fixture::Pixels>(exposed(plan, f, scratch))};
                                    }) &
            tbb::make_filter<Job, void>(tbb::filter_mode::parallel, [&](const Job& job) {
                const auto& [f, pixels] = job;
                const fs::path path = folder / plan.frames[f].file_name;
                // Encoding runs before the lock is taken, so several frames compress at once.
                auto written = fixture::write(path.string(), *pixels, frame_options(plan, icc, f));
                std::lock_guard lock(guard);
                if (!written) {
                    if (!first_error) {
                        first_error = fmt::format("writing {}: {}", path.string(), written.error());
                    }
                    failed = true;
                    return;
                }
                // Because report is called under the lock, its lines never interleave, but they
                // arrive in completion order, not in frame order.
                report(fmt::format("wrote {}", path.string()));
            }));
    if (first_error) {
        return std::unexpected(*first_error);
    }
    return {};
}

// Writes bare little-endian float32 values in the vector's row-major order, as the truth JSON
// describes. On a little-endian host the whole buffer goes out in one write; otherwise each
// value's bit pattern is byte-swapped first. Errors are checked once, after close has flushed the
// stream.
std::expected<void, std::string> write_depth_raw(const fs::path& path, const std::vector<float>& depth) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if constexpr (std::endian::native == std::endian::little) {
        out.write(reinterpret_cast<const char*>(depth.data()),
                  static_cast<std::streamsize>(depth.size() * sizeof(float)));
    } else {
        for (float v : depth) {
            const auto bits = std::byteswap(std::bit_cast<std::uint32_t>(v));
            out.write(reinterpret_cast<const char*>(&bits), sizeof bits);
        }
    }
    out.close();
    if (!out) {
        return std::unexpected(fmt::format("writing {} failed", path.string()));
    }
    return {};
}

// A one-channel 32-bit float TIFF (Deflate with the floating-point
// predictor, one row per strip as for the frames), which the fixture library
// does not write.
std::expected<void, std::string> write_depth_tiff(const fs::path& path, const std::vector<float>& depth,
                                                  std::uint32_t width, std::uint32_t height) {
    TIFF* t = TIFFOpen(path.string().c_str(), "w");
    if (t == nullptr) {
        return std::unexpected(fmt::format("writing {}: cannot create the file", path.string()));
    }
    // The && chain stops at the first tag libtiff rejects; ok is then false, so no rows are
    // written.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
              TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1) &&
              TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "true depth: fractional frame index per pixel");
    // TIFFWriteScanline takes a non-const buffer while depth is const, so each row is copied into
    // this buffer first.
    std::vector<float> row(width);
    for (std::uint32_t y = 0; ok && y < height; ++y) {
        // Row y starts at y × width. The product is formed in ptrdiff_t rather than in 32 bits.
        std::copy_n(depth.begin() + std::ptrdiff_t{y} * width, width, row.begin());
        ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    // The directory is written before ok is tested, so it is written even after a failed row, and
    // the file is always closed.
    ok = TIFFWriteDirectory(t) && ok;
    TIFFClose(t);
    if (!ok) {
        return std::unexpected(fmt::format("writing {}: libtiff refused the image", path.string()));
    }
    return {};
}

std::string kind_name(DefectKind kind) {
    return kind == DefectKind::Hot ? "hot" : "dead";
}

}  // namespace

// Serialises the sRGB profile in two calls: the first, with a null buffer, only learns the size;
// the second fills a buffer of that size. Any failure gives an empty vector, which write_stack
// treats as an error.
std::vector<std::uint8_t> srgb_profile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    std::vector<std::uint8_t> bytes;
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
            bytes.clear();
        }
    }
    if (profile != nullptr) {
        cmsCloseProfile(profile);
    }
    // Little CMS stamps the header with the current time (bytes 24–35: year,
    // month, day, hours, minutes, seconds, big-endian 16-bit); a fixed stamp
    // keeps the frames of one seed byte-identical from run to run. The
    // profile ID (bytes 84–99) is left all zero, "not computed", so it stays valid.
    constexpr std::array<std::uint8_t, 12> kCreated{0x07, 0xea, 0, 5, 0, 1, 0, 10, 0, 0, 0, 0};
    // Only a buffer at least as long as the 128-byte ICC header is patched.
    if (bytes.size() >= 128) {
        std::copy(kCreated.begin(), kCreated.end(), bytes.begin() + 24);
    }
    return bytes;
}

// Builds the JSON text by hand with fmt, putting a comma after every array element but the last.
// Drifts are stored in normalised units and multiplied by the half extent to give pixels; a card's
// reach is scaled by the reference magnification and by the same half extent.
std::string truth_json(const StackPlan& plan) {
    const StackOptions& o = plan.options;
    const core::ImageGeometry g = plan.geometry();
    const double h = g.half_extent();
    const FramePlan& ref = plan.frames[plan.reference];
    // Scene units to the reference frame's pixel coordinates (from the top-left corner).
    const auto in_reference = [&](core::Vec2 s) {
        // A scene point s lies at magnification × s + drift in the reference frame's normalised
        // units, which from_normalized turns into pixels.
        return g.from_normalized(ref.magnification * s.x + ref.drift.x, ref.magnification * s.y + ref.drift.y);
    };
    std::string j = "{\n";
    j += fmt::format("  \"width\": {},\n  \"height\": {},\n  \"bits\": {},\n", o.width, o.height, o.bits);
    j += fmt::format("  \"compression\": \"{}\",\n",
                     o.compression == Compression::None ? "none" : o.compression == Compression::Lzw ? "lzw" : "deflate");
    j += fmt::format("  \"distances\": \"{}\",\n",
                     o.distances == DistanceTag::Xmp ? "xmp" : o.distances == DistanceTag::Exif ? "exif" : "none");
    // "stack" names the frames' folder, relative to this file.
    j += fmt::format("  \"seed\": {},\n  \"stack\": \"stack\",\n  \"reference\": {},\n", o.seed, plan.reference);
    j += fmt::format("  \"breathing\": {},\n  \"blur_px_per_dioptre\": {},\n", o.breathing, plan.blur_per_dioptre);
    // Read noise scales with the noise multiple and shot noise with its square; for example, a
    // multiple of 2 gives twice the read noise and four times the shot noise.
    j += fmt::format("  \"noise\": {{\"read\": {}, \"shot\": {}}},\n", kReadNoise * o.noise,
                     kShotNoise * o.noise * o.noise);
    j += "  \"coordinates\": \"pixel positions from the top-left corner of the reference frame; "
         "pixel (x, y) covers [x, x + 1) x [y, y + 1)\",\n";
    j += "  \"frames\": [\n";
    for (std::size_t f = 0; f < plan.frames.size(); ++f) {
        const FramePlan& frame = plan.frames[f];
        const core::Similarity m = plan.mapping(f);
        j += fmt::format(
            "    {{\"index\": {}, \"file\": \"stack/{}\", \"focus_distance_m\": {}, \"dioptres\": {}, "
            "\"date_time_original\": \"{}\", \"sub_sec_time_original\": \"{}\", \"magnification\": {}, "
            "\"scale\": {}, \"drift_px\": [{}, {}], \"gain\": {}, "
            "\"mapping\": {{\"a\": {}, \"b\": {}, \"tx\": {}, \"ty\": {}}}}}{}\n",
            f, frame.file_name, frame.distance, frame.dioptres, frame.date_time, frame.sub_sec,
            frame.magnification, m.scale(), frame.drift.x * h, frame.drift.y * h, frame.gain, m.a, m.b, m.tx,
            m.ty, f + 1 < plan.frames.size() ? "," : "");
    }
    j += "  ],\n  \"cards\": [\n";
    for (std::size_t i = 0; i < plan.scene.cards.size(); ++i) {
        const Card& card = plan.scene.cards[i];
        const core::Vec2 c = in_reference(card.centre);
        j += fmt::format("    {{\"centre_px\": [{}, {}], \"reach_px\": {}, \"dioptres\": {}, \"depth_index\": {}}}{}\n",
                         c.x, c.y, card.reach() * ref.magnification * h, card.dioptres,
                         plan.frame_index(card.dioptres), i + 1 < plan.scene.cards.size() ? "," : "");
    }
    const core::Vec2 p0 = in_reference({plan.scene.featureless.x0, plan.scene.featureless.y0});
    const core::Vec2 p1 = in_reference({plan.scene.featureless.x1, plan.scene.featureless.y1});
    j += fmt::format("  ],\n  \"featureless_px\": {{\"x0\": {}, \"y0\": {}, \"x1\": {}, \"y1\": {}}},\n", p0.x,
                     p0.y, p1.x, p1.y);
    j += "  \"defects\": [\n";
    for (std::size_t i = 0; i < plan.defects.size(); ++i) {
        const Defect& d = plan.defects[i];
        j += fmt::format("    {{\"x\": {}, \"y\": {}, \"kind\": \"{}\"}}{}\n", d.x, d.y, kind_name(d.kind),
                         i + 1 < plan.defects.size() ? "," : "");
    }
    j += "  ],\n";
    j += fmt::format(
        "  \"depth\": {{\"tiff\": \"depth.tif\", \"raw\": \"depth.f32\", \"width\": {}, \"height\": {}, "
        "\"format\": \"float32 little-endian, row by row, no header\", "
        "\"unit\": \"fractional frame index\", \"framing\": \"reference frame\"}},\n",
        o.width, o.height);
    j += "  \"all_in_focus\": \"all_in_focus.tif\"\n}\n";
    return j;
}

// Writes the frames, the two depth files, the sharp image and finally truth.json. The first
// failure returns at once and leaves any files already written in place.
std::expected<void, std::string> write_stack(const StackPlan& plan,
                                             const std::function<void(const std::string&)>& report) {
    const fs::path out = plan.options.output;
    const fs::path stack = out / "stack";
    std::error_code error;
    fs::create_directories(stack, error);
    if (error) {
        return std::unexpected(fmt::format("creating {}: {}", stack.string(), error.message()));
    }
    // A folder whose emptiness cannot be checked is refused as well.
    if (!fs::is_empty(stack, error) || error) {
        return std::unexpected(fmt::format("{} is not empty; choose a new --out folder", stack.string()));
    }
    const std::vector<std::uint8_t> icc = srgb_profile();
    if (icc.empty()) {
        return std::unexpected(std::string("Little CMS could not make the sRGB profile"));
    }
    if (auto frames = write_frames(plan, stack, icc, report); !frames) {
        return frames;
    }

    // One depth vector serves both depth files, so they hold the same values.
    const std::vector<float> depth = true_depth(plan);
    if (auto raw = write_depth_raw(out / "depth.f32", depth); !raw) {
        return raw;
    }
    if (auto tiff = write_depth_tiff(out / "depth.tif", depth, plan.options.width, plan.options.height); !tiff) {
        return tiff;
    }
    report(fmt::format("wrote {} and {}", (out / "depth.tif").string(), (out / "depth.f32").string()));

    // The sharp image is always 16-bit Deflate with one row per strip, whatever the frames use;
    // here it gets only a profile and a software string.
    fixture::Options sharp;
    sharp.bits = 16;
    sharp.compression = fixture::Compression::Deflate;
    sharp.predictor = true;
    sharp.rows_per_strip = 1;
    sharp.icc = icc;
    sharp.software = "make_stack 1.0";
    const fs::path sharp_path = out / "all_in_focus.tif";
    if (auto written = fixture::write(sharp_path.string(), fixture::Pixels::from(all_in_focus(plan)), sharp);
        !written) {
        return std::unexpected(fmt::format("writing {}: {}", sharp_path.string(), written.error()));
    }
    report(fmt::format("wrote {}", sharp_path.string()));

    const fs::path truth_path = out / "truth.json";
    std::ofstream truth(truth_path, std::ios::trunc);
    truth << truth_json(plan);
    truth.close();
    if (!truth) {
        return std::unexpected(fmt::format("writing {} failed", truth_path.string()));
    }
    report(fmt::format("wrote {}", truth_path.string()));
    return {};
}

}  // namespace quorel::make_stack
