// Small stacks written by code for the loader and export tests: textured
// frames shifted a little from one to the next, with optional metadata; and
// the faults those tests throw from the callbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/image.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::fixtures {

// A fault thrown from a callback of a load or an export, and the error that
// the call must end in.
struct ThrownFault {
    std::function<void()> raise;
    const char* error;
};
inline const ThrownFault thrown_faults[] = {
    {[] { throw std::bad_alloc(); }, "out of memory"},
    {[] { throw std::runtime_error("no room"); }, "internal failure: no room"},
    // A thread that the system would not start, as std::thread reports it.
    {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
     "cannot start a thread: the limit on processes is reached"},
    {[] { throw std::system_error(std::make_error_code(std::errc::invalid_argument)); },
     "internal failure: Invalid argument"},
    {[] { throw 42; }, "internal failure: an exception of unknown type"},
};

// A deterministic texture with detail at every scale, shifted by `shift` pixels.
inline core::RgbImage16 textured(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0,
                                 std::uint32_t seed = 7) {
    std::vector<std::uint16_t> s(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t sx = x + shift;
            std::uint32_t v = (sx * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
            v ^= v >> 13;
            v *= 0x5bd1e995u;
            v ^= v >> 15;
            const std::uint32_t smooth = ((sx / 8 + y / 8) % 2) * 20000;
            for (std::uint32_t c = 0; c < 3; ++c) {
                s[(std::size_t{y} * w + x) * 3 + c] =
                    static_cast<std::uint16_t>(10000 + smooth + (v >> (c * 8)) % 25000);
            }
        }
    }
    return *core::RgbImage16::from_samples(w, h, std::move(s));
}

inline void write_frame(const std::filesystem::path& path, const core::RgbImage16& image,
                        const fixture::Options& options = {}) {
    const auto written = fixture::write(path.string(), fixture::Pixels::from(image), options);
    ASSERT_TRUE(written.has_value()) << written.error();
}

inline fixture::Options captured(const std::string& date_time, const std::string& sub_sec = "") {
    fixture::Options o;
    o.exif.push_back(fixture::Field::ascii(fixture::kDateTimeOriginal, date_time));
    if (!sub_sec.empty()) {
        o.exif.push_back(fixture::Field::ascii(fixture::kSubSecTimeOriginal, sub_sec));
    }
    return o;
}

// `count` frames named frame_00.tif … of w × h pixels, each shifted by one pixel.
inline void write_stack(const std::filesystem::path& folder, std::uint32_t count, std::uint32_t w = 64,
                        std::uint32_t h = 48) {
    for (std::uint32_t k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%02u.tif", k);
        write_frame(folder / name, textured(w, h, k));
    }
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace quorel::fixtures
