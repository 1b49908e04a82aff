#include "render/export.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "core/assert.hpp"

namespace quorel::render {

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// A whole number ≥ 0 as an index: NaN gives 0, anything too large the largest index.
std::size_t to_index(double v) {
    if (!(v > 0.0)) {
        return 0;
    }
    constexpr double LIMIT = 18446744073709551616.0;  // 2^64
    return v >= LIMIT ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(v);
}

std::pair<float, float> range_of(std::span<const float> row) {
    float lo = INF;
    float hi = -INF;
    for (const float p : row) {
        if (!std::isnan(p)) {
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
    }
    return {lo, hi};
}

// Linear share of frame i in a pixel at `position` (NaN for a NaN position,
// which callers treat as no share).
float weight_of(float position, float i) { return 1.0f - std::abs(position - i); }

void add_direct_row(const core::RgbImage16& frame, std::uint32_t y, float i,
                    std::span<const float> positions, std::span<float> sums) {
    const auto src = frame.row(y);
    for (std::size_t x = 0; x < positions.size(); ++x) {
        const float w = weight_of(positions[x], i);
        if (!(w > 0.0f)) {
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            sums[x * 3 + c] += w * static_cast<float>(src[x * 3 + c]);
        }
    }
}

// Tap k of six around X0 (X0 − 2 + k) held to 0 … last. X0 is first held to
// −3 … last + 3, beyond which every tap reads the edge anyway, so the cast
// is defined for any value (NaN reads column 0).
std::array<std::uint32_t, 6> taps(double X0, std::uint32_t last) {
    const double held = X0 > -3.0 ? std::min(X0, last + 3.0) : -3.0;
    const auto base = static_cast<std::int64_t>(held) - 2;
    std::array<std::uint32_t, 6> t{};
    for (std::size_t k = 0; k < 6; ++k) {
        t[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(base + static_cast<std::int64_t>(k), 0, last));
    }
    return t;
}

// The table row for the fraction of s beyond X0, held to 0 … 1 (NaN gives 0)
// and rounded to the nearest of 1024 phases, halves away from zero.
const std::array<float, 6>& phase(const LanczosTable& table, double s, double X0) {
    float f = static_cast<float>(s - X0);
    f = f > 0.0f ? std::min(f, 1.0f) : 0.0f;
    return table[static_cast<std::size_t>(std::round(f * static_cast<float>(LANCZOS_PHASES)))];
}

void add_resampled_row(const core::RgbImage16& frame, const FrameMapping& m, std::uint32_t W,
                       std::uint32_t H, std::uint32_t y, float i, std::span<const float> positions,
                       std::span<float> sums) {
    const LanczosTable& table = lanczos3();
    const std::uint32_t Wf = frame.width();
    const std::uint32_t Hf = frame.height();
    const auto& data = frame.data();
    const double ho = std::max(W, H) / 2.0;
    const double hf = std::max(Wf, Hf) / 2.0;
    const double u0 = (0.5 - W / 2.0) / ho;
    const double v = (y + 0.5 - H / 2.0) / ho;
    const double xm = m.a * u0 - m.b * v + m.tx;
    const double ym = m.b * u0 + m.a * v + m.ty;
    const double start_x = Wf / 2.0 + xm * hf - 0.5;
    const double start_y = Hf / 2.0 + ym * hf - 0.5;
    const double step_x = m.a * (hf / ho);
    const double step_y = m.b * (hf / ho);
    for (std::size_t x = 0; x < positions.size(); ++x) {
        const float w = weight_of(positions[x], i);
        if (!(w > 0.0f)) {
            continue;
        }
        const double sx = static_cast<double>(x) * step_x + start_x;
        const double sy = static_cast<double>(x) * step_y + start_y;
        const double X0 = std::floor(sx);
        const double Y0 = std::floor(sy);
        const auto& wx = phase(table, sx, X0);
        const auto& wy = phase(table, sy, Y0);
        const auto cols = taps(X0, Wf - 1);
        const auto rows = taps(Y0, Hf - 1);
        std::array<float, 3> value{};
        for (std::size_t r = 0; r < 6; ++r) {
            const std::uint16_t* src = data.data() + std::size_t{rows[r]} * Wf * 3;
            std::array<float, 3> across{};
            for (std::size_t k = 0; k < 6; ++k) {
                const std::uint16_t* p = src + std::size_t{cols[k]} * 3;
                for (std::size_t c = 0; c < 3; ++c) {
                    across[c] += wx[k] * static_cast<float>(p[c]);
                }
            }
            for (std::size_t c = 0; c < 3; ++c) {
                value[c] += wy[r] * across[c];
            }
        }
        // The filter's negative lobes may leave values outside 0 … 65535; finish clamps.
        for (std::size_t c = 0; c < 3; ++c) {
            sums[x * 3 + c] += (value[c] * m.gain) * w;
        }
    }
}

// ⌊clamp(v + 0.5, 0, 65535)⌋; NaN gives 0.
std::uint16_t to_sample(float v) {
    const float r = v + 0.5f;
    return r >= 65535.0f ? std::uint16_t{65535} : (r > 0.0f ? static_cast<std::uint16_t>(r) : std::uint16_t{0});
}

}  // namespace

ExportAccumulator ExportAccumulator::make(std::uint32_t width, std::uint32_t height,
                                          const SelectionParams& params) {
    ExportAccumulator acc;
    acc.width_ = width;
    acc.height_ = height;
    acc.frames_ = params.focus.get().positions.size();
    const std::size_t pixels = std::size_t{width} * height;
    acc.positions_.resize(pixels);
    acc.row_ranges_.resize(height);
    acc.sums_.assign(pixels * 3, 0.0f);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            const auto row = std::span(acc.positions_).subspan(std::size_t{y} * width, width);
            params.row(width, height, y, row);
            acc.row_ranges_[y] = range_of(row);
        }
    });
    return acc;
}

FrameRange ExportAccumulator::frames_needed() const {
    float lo = INF;
    float hi = -INF;
    for (const auto& [row_lo, row_hi] : row_ranges_) {
        lo = std::min(lo, row_lo);
        hi = std::max(hi, row_hi);
    }
    const std::size_t top = frames_ == 0 ? 0 : frames_ - 1;
    return {std::min(to_index(std::floor(lo)), top), std::min(to_index(std::ceil(hi)), top)};
}

void ExportAccumulator::add_frame(std::size_t index, const core::RgbImage16& frame,
                                  const FrameMapping& mapping) {
    if (frame.width() == 0 || frame.height() == 0) {
        return;
    }
    const auto i = static_cast<float>(index);
    const bool direct =
        mapping.is_identity() && frame.width() == width_ && frame.height() == height_;
    const std::size_t W = width_;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height_), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            const auto [lo, hi] = row_ranges_[y];
            // No pixel of a row outside lo − 1 … hi + 1 gives this frame any weight.
            if (!(lo - 1.0f < i && i < hi + 1.0f)) {
                continue;
            }
            const auto positions = std::span<const float>(positions_).subspan(y * W, W);
            const auto sums = std::span(sums_).subspan(y * W * 3, W * 3);
            if (direct) {
                add_direct_row(frame, y, i, positions, sums);
            } else {
                add_resampled_row(frame, mapping, width_, height_, y, i, positions, sums);
            }
        }
    });
}

core::RgbImage16 ExportAccumulator::finish() && {
    std::vector<std::uint16_t> samples(sums_.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sums_.size()), [&](const auto& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            samples[k] = to_sample(sums_[k]);
        }
    });
    QUOREL_ASSERT(samples.size() == std::size_t{width_} * height_ * 3, "buffer sized for the output");
    auto image = core::RgbImage16::from_samples(width_, height_, std::move(samples));
    QUOREL_ASSERT(image.has_value(), "buffer sized for the output");
    return *std::move(image);
}

}  // namespace quorel::render
