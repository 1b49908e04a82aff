// The full-resolution export composite, built one frame at a time: the frame
// position of every output pixel is fixed once (by the preview's rule), then
// each frame is resampled into the output framing with Lanczos-3 and added,
// weighted linearly, to the pixels whose position lies within one frame of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "render/mapping.hpp"
#include "render/selection.hpp"

namespace quorel::render {

// An inclusive range of frame indices, empty when last < first.
struct FrameRange {
    std::size_t first = 0;
    std::size_t last = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

class ExportAccumulator {
public:
    // The positions of a width × height output (the stack's frame size).
    static ExportAccumulator make(std::uint32_t width, std::uint32_t height,
                                  const SelectionParams& params);

    // The contiguous frames that can contribute: ⌊smallest position⌋ ..=
    // ⌈largest position⌉, held to the stack.
    FrameRange frames_needed() const;

    // Adds full-resolution frame `index` through its mapping; any subset of
    // frames in any order, each at most once. A frame without pixels adds nothing.
    void add_frame(std::size_t index, const core::RgbImage16& frame, const FrameMapping& mapping);

    // The sums rounded to 16-bit samples (held to 0 … 65535).
    core::RgbImage16 finish() &&;
    // The same, written into `storage` when it has room for the output.
    core::RgbImage16 finish(std::vector<std::uint16_t> storage) &&;

    // Per output pixel, row by row: its fractional frame position.
    std::span<const float> positions() const {
        return {positions_.get(), std::size_t{width_} * height_};
    }
    // Per output row: its smallest and largest position, NaN skipped; (+∞, −∞) for none.
    const std::vector<std::pair<float, float>>& row_ranges() const { return row_ranges_; }

private:
    std::unique_ptr<float[]> positions_;
    std::vector<std::pair<float, float>> row_ranges_;
    std::unique_ptr<float[]> sums_;  // R, G, B per output pixel, in 16-bit sample units
    std::size_t frames_ = 0;   // positions of the focus table
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace quorel::render
