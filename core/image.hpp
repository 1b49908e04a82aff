// RGB images of 8- or 16-bit samples: proxies are 8-bit, decoded frames and
// the exported composite 16-bit. The buffer always holds exactly
// width × height × 3 interleaved samples; from_samples is the only way in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quorel::core {

// A sample buffer whose length is not width × height × 3.
struct BufferSizeError {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t expected = 0;  // width × height × 3
    std::size_t actual = 0;    // samples the buffer held

    std::string message() const;
    std::string debug() const;
};

template <class T>
class RgbImage {
public:
    using Sample = T;

    RgbImage() = default;

    // Takes the samples over without copying; fails unless there are exactly
    // width × height × 3 of them (the product in 64-bit arithmetic).
    static std::expected<RgbImage, BufferSizeError> from_samples(
        std::uint32_t width, std::uint32_t height, std::vector<T> samples) {
        const std::uint64_t expected = std::uint64_t{width} * height * 3;
        if (expected != samples.size()) {
            return std::unexpected(BufferSizeError{width, height,
                                                   static_cast<std::size_t>(expected),
                                                   samples.size()});
        }
        RgbImage image;
        image.data_ = std::move(samples);
        image.width_ = width;
        image.height_ = height;
        return image;
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    const std::vector<T>& data() const { return data_; }
    // Writable samples; the length stays fixed, so the invariant holds.
    std::span<T> samples() { return data_; }
    std::vector<T> into_samples() && { return std::move(data_); }

    // The width × 3 samples of row y (y < height).
    std::span<const T> row(std::uint32_t y) const {
        const std::size_t stride = std::size_t{width_} * 3;
        return std::span<const T>(data_).subspan(std::size_t{y} * stride, stride);
    }

    // R, G, B at (x, y) (x < width, y < height).
    std::array<T, 3> pixel(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width_ + x) * 3;
        return {data_[i], data_[i + 1], data_[i + 2]};
    }

    friend bool operator==(const RgbImage&, const RgbImage&) = default;

private:
    std::vector<T> data_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

using RgbImage8 = RgbImage<std::uint8_t>;
using RgbImage16 = RgbImage<std::uint16_t>;

}  // namespace quorel::core

template <>
struct fmt::formatter<quorel::core::BufferSizeError> : fmt::formatter<std::string> {
    auto format(const quorel::core::BufferSizeError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
