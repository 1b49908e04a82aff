// Small images, tables and depth maps made by code for the render tests.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/depth.hpp"
#include "core/image.hpp"

namespace quorel::render::testing {

// A width × height image whose sample (x, y, c) is f(x, y, c).
template <class T>
core::RgbImage<T> image_of(std::uint32_t width, std::uint32_t height,
                           const std::function<T(std::uint32_t, std::uint32_t, std::uint32_t)>& f) {
    std::vector<T> samples;
    samples.reserve(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                samples.push_back(f(x, y, c));
            }
        }
    }
    return *core::RgbImage<T>::from_samples(width, height, std::move(samples));
}

template <class T>
core::RgbImage<T> uniform(std::uint32_t width, std::uint32_t height, T r, T g, T b) {
    return image_of<T>(width, height, [=](std::uint32_t, std::uint32_t, std::uint32_t c) {
        return c == 0 ? r : (c == 1 ? g : b);
    });
}

// A depth map of one cell per pixel of a width × height image (so a pixel
// centre reads its own cell exactly), with index f(x, y) and one confidence.
inline core::DepthMap depth_of(std::uint32_t width, std::uint32_t height,
                               const std::function<float(std::uint32_t, std::uint32_t)>& f,
                               float confidence) {
    std::vector<float> index;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            index.push_back(f(x, y));
        }
    }
    std::vector<float> conf(index.size(), confidence);
    return core::DepthMap::make(width, height, std::move(index), std::move(conf));
}

}  // namespace quorel::render::testing
