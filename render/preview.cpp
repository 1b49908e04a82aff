/*
 * Composites the live preview at proxy size. render_preview checks that proxies, focus positions
 * and mappings agree in count and size, allocates the RGBA buffer and hands row ranges to TBB
 * jobs, each with its own Scratch. composite_row asks the selection for the row's fractional
 * positions, builds one RowWalk per frame for that row, then for each pixel blends the two frames
 * that core::blend_pair names by its weight and writes the bytes through to_byte with alpha 255.
 * Each job writes only its own rows, so the jobs share nothing writable.
 */
#include "render/preview.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

#include "core/assert.hpp"
#include "core/selection.hpp"

namespace quorel::render {

namespace {

// A worker job's scratch, allocated once per job and reused for its rows.
struct Scratch {
    // Sized to the row width once per job; SelectionParams::row writes every entry for each row.
    std::vector<float> positions;  // one per output pixel of the row
    // Indexed by frame, so blend_pair's lower and upper indices pick a walk directly.
    std::vector<RowWalk> walks;    // one per frame
};

void composite_row(std::span<const core::RgbImage8> proxies, std::span<const FrameMapping> mappings,
                   const SelectionParams& params, std::uint32_t y, Scratch& scratch,
                   std::span<std::uint8_t> out) {
    const std::uint32_t W = proxies[0].width();
    const std::uint32_t H = proxies[0].height();
    const std::size_t n = proxies.size();
    // Fills all W positions of this row before any pixel reads them.
    params.row(W, H, y, scratch.positions);
    for (std::size_t f = 0; f < n; ++f) {
        // Rebuilt per row because a walk's start point depends on y; step stays the same across
        // rows.
        scratch.walks[f] = RowWalk::make(mappings[f], W, H, y);
    }
    for (std::uint32_t x = 0; x < W; ++x) {
        const core::BlendPair pair = core::blend_pair(scratch.positions[x], n);
        // The lower frame is always sampled, even when the weight gives it nothing.
        const Rgbx c0 = scratch.walks[pair.lower].sample_rgbx(proxies[pair.lower], mappings[pair.lower], x, y);
        // A whole position reads one frame only.
        const Rgbx c1 = pair.weight > 0.0f
            ? scratch.walks[pair.upper].sample_rgbx(proxies[pair.upper], mappings[pair.upper], x, y)
            : c0;
        const float w = pair.weight;
        // With weight 0, c1 is c0, so the result is the lower frame's value alone.
        const Rgbx v = w * c1 + (1.0f - w) * c0;
        std::uint8_t* px = out.data() + std::size_t{x} * 4;
        px[0] = to_byte(v[0]);
        px[1] = to_byte(v[1]);
        px[2] = to_byte(v[2]);
        // Alpha is set here and left alone by the overlays.
        px[3] = 255;
    }
}

}  // namespace

PreviewImage render_preview(std::span<const core::RgbImage8> proxies,
                            std::span<const FrameMapping> mappings, const SelectionParams& params) {
    QUOREL_ASSERT(!proxies.empty(), "no frames to composite");
    QUOREL_ASSERT(params.focus.get().positions.size() == proxies.size(), "one focus position per frame");
    QUOREL_ASSERT(mappings.size() == proxies.size(), "one mapping per frame");
    const std::uint32_t W = proxies[0].width();
    const std::uint32_t H = proxies[0].height();
    for (const auto& proxy : proxies) {
        QUOREL_ASSERT(proxy.width() == W && proxy.height() == H, "proxies differ in size");
    }
    // The buffer starts zeroed; every byte of every row is then overwritten by composite_row.
    PreviewImage image{std::vector<std::uint8_t>(std::size_t{W} * 4 * H), W, H};
    const std::size_t stride = std::size_t{W} * 4;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, H), [&](const auto& rows) {
        // Allocated per job rather than per row, so a job's rows reuse the same vectors.
        Scratch scratch{std::vector<float>(W), std::vector<RowWalk>(proxies.size())};
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            composite_row(proxies, mappings, params, y, scratch,
                          std::span(image.pixels).subspan(y * stride, stride));
        }
    });
    return image;
}

}  // namespace quorel::render
