// The harness's own image files: depth maps as 32-bit float grey TIFFs and the
// preview as a PNG. Not part of the application.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "render/preview.hpp"

namespace quorel::pipeline {

// "cannot write" and what, with the system's reason when `error_number`
// (an errno value) names one.
std::string write_error(const std::string& what, int error_number);

// A width × height single-channel 32-bit float TIFF; an error text or empty.
std::string write_float_tiff(const std::string& path, std::span<const float> values, std::uint32_t width,
                             std::uint32_t height);

// The preview's RGB as an 8-bit PNG (alpha dropped); an error text or empty.
std::string write_png(const std::string& path, const render::PreviewImage& image);

}  // namespace quorel::pipeline
