#include "render/export.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "core/assert.hpp"
#include "core/memory.hpp"
#include "core/target.hpp"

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
[[gnu::always_inline]] inline float weight_of(float position, float i) {
    return 1.0f - std::abs(position - i);
}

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

using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using I64x2 = long long __attribute__((vector_size(16)));

// The low four 16-bit samples widened to floats: each sample interleaved with a
// zero is, read as little-endian 32-bit lanes, the sample itself.
[[gnu::always_inline]] inline Rgbx widen(U16x8 v) {
    const U16x8 zero{};
    return __builtin_convertvector(std::bit_cast<I32x4>(__builtin_shufflevector(v, zero, 0, 8, 1, 9, 2, 10, 3, 11)), Rgbx);
}

// The pixel at p as floats, reading four samples in one load (the fourth lane
// is the next pixel's red, unused): p must not be the last pixel of its buffer.
[[gnu::always_inline]] inline Rgbx load_rgb16_wide(const std::uint16_t* p) {
    std::uint64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return widen(std::bit_cast<U16x8>(I64x2{static_cast<long long>(bits), 0}));
}

// The pixel at p as floats, reading exactly its three samples.
[[gnu::always_inline]] inline Rgbx load_rgb16(const std::uint16_t* p) {
    return widen(U16x8{p[0], p[1], p[2], 0, 0, 0, 0, 0});
}

// One weight in every lane.
using Weights = std::array<Rgbx, 6>;
[[gnu::always_inline]] inline Weights broadcast(const std::array<float, 6>& w) {
    Weights b{};
    for (std::size_t k = 0; k < 6; ++k) {
        b[k] = Rgbx{w[k], w[k], w[k], w[k]};
    }
    return b;
}

// Σ over the six taps k of wx[k] × pixel, in tap order; `last_row` says the
// row is the buffer's last, whose last pixel must be read exactly.
[[gnu::always_inline]] inline Rgbx across(const std::uint16_t* src,
                                          const std::array<std::size_t, 6>& cols, const Weights& wx,
                                          bool last_row) {
    Rgbx sum{};
    if (!last_row) {
        for (std::size_t k = 0; k < 6; ++k) {
            sum += wx[k] * load_rgb16_wide(src + cols[k]);
        }
    } else {
        for (std::size_t k = 0; k < 6; ++k) {
            sum += wx[k] * load_rgb16(src + cols[k]);
        }
    }
    return sum;
}

// Sample offsets of the six taps X0 − 2 … X0 + 3, each held to 0 … last and
// multiplied by `stride`. X0 is first held to −3 … last + 3, beyond which every
// tap reads the edge anyway, so the cast is defined for any value (NaN reads 0).
[[gnu::always_inline]] inline std::array<std::size_t, 6> taps(double X0, std::uint32_t last,
                                                              std::size_t stride) {
    std::array<std::size_t, 6> t{};
    if (X0 >= 2.0 && X0 + 3.0 <= last) {
        // All six inside: no tap needs holding.
        const auto first = (static_cast<std::size_t>(X0) - 2) * stride;
        for (std::size_t k = 0; k < 6; ++k) {
            t[k] = first + k * stride;
        }
        return t;
    }
    const double held = X0 > -3.0 ? std::min(X0, last + 3.0) : -3.0;
    const auto base = static_cast<std::int64_t>(held) - 2;
    for (std::size_t k = 0; k < 6; ++k) {
        const std::int64_t c = std::clamp<std::int64_t>(base + static_cast<std::int64_t>(k), 0, last);
        t[k] = static_cast<std::size_t>(c) * stride;
    }
    return t;
}

// The table row for the fraction of s beyond X0, held to 0 … 1 (NaN gives 0)
// and rounded to the nearest of 1024 phases, halves away from zero (for the
// non-negative f·1024, a fraction of at least one half rounds up).
[[gnu::always_inline]] inline const std::array<float, 6>& phase(const LanczosTable& table, double s,
                                                                double X0) {
    float f = static_cast<float>(s - X0);
    f = f > 0.0f ? std::min(f, 1.0f) : 0.0f;
    const float scaled = f * static_cast<float>(LANCZOS_PHASES);
    auto i = static_cast<std::size_t>(scaled);
    if (scaled - static_cast<float>(i) >= 0.5f) {
        ++i;
    }
    return table[i];
}

// Rows of one frame converted to floats, R, G, B per pixel and one float more
// at the end of each row, so that a pixel is read in one 16-byte load (its
// fourth lane, the next pixel's red or the padding, is unused). Every source
// pixel feeds the 36 taps of some nine output pixels; converted once per row
// rather than at every tap, a tap is left a load, a multiply and an add. The
// rows live in a ring indexed by their row number, so an output row that reads
// mostly the rows of the one above converts only the rows it adds.
class FloatRows {
public:
    // Whether `frame`'s rows first … last (first ≤ last) are held now; a range
    // too long to hold (a steeply rotated frame) is not, and its caller reads
    // the samples themselves.
    bool hold(const core::RgbImage16& frame, std::uint32_t first, std::uint32_t last) {
        const std::uint32_t count = last - first + 1;
        if (count > kMostRows) {
            return false;
        }
        if (count > slots_) {
            slots_ = count;
            stride_ = std::size_t{frame.width()} * 3 + 1;
            data_.assign(std::size_t{slots_} * stride_, 0.0f);
            held_first_ = 1;
            held_last_ = 0;
        }
        for (std::uint32_t r = first; r <= last; ++r) {
            if (r < held_first_ || r > held_last_) {
                const auto src = frame.row(r);
                float* dst = data_.data() + std::size_t{r % slots_} * stride_;
                for (std::size_t k = 0; k < src.size(); ++k) {
                    dst[k] = static_cast<float>(src[k]);
                }
            }
        }
        held_first_ = first;
        held_last_ = last;
        first_slot_ = first % slots_;
        return true;
    }

    // Row r, one of those held: the ring is walked from the first row's slot
    // rather than divided into for every tap.
    const float* row(std::size_t r) const {
        std::size_t slot = r - held_first_ + first_slot_;
        slot -= slot >= slots_ ? slots_ : 0;
        return data_.data() + slot * stride_;
    }

private:
    // Six taps and the rows that a slight rotation adds across a row: a
    // rotation of 0.01 across 6000 pixels needs 66.
    static constexpr std::uint32_t kMostRows = 96;
    std::vector<float> data_;
    std::size_t stride_ = 0;
    std::uint32_t slots_ = 0;
    std::uint32_t held_first_ = 1;  // the rows held, none when held_last_ < held_first_
    std::uint32_t held_last_ = 0;
    std::size_t first_slot_ = 0;    // held_first_'s slot
};

[[gnu::always_inline]] inline Rgbx load_rgbx(const float* p) {
    Rgbx v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Two output pixels side by side, one in each half of eight lanes: every lane
// goes through the operations it would go through alone, in the same order.
using Rgbx2 = float __attribute__((vector_size(32)));

// Where one output pixel reads a frame: its share, the filter's weights and
// the six columns (as float offsets within a converted row) and rows of its taps.
struct Reach {
    std::size_t x = 0;
    float w = 0.0f;
    const std::array<float, 6>* wx = nullptr;
    const std::array<float, 6>* wy = nullptr;
    std::array<std::size_t, 6> cols{};
    std::array<std::size_t, 6> rows{};
};

[[gnu::always_inline]] inline void add_to(std::span<float> sums, std::size_t x, Rgbx add) {
    float* out = sums.data() + x * 3;
    out[0] += add[0];
    out[1] += add[1];
    out[2] += add[2];
}

// Adds pixel p's share: gain × w × Σ over rows of wy × (Σ over taps of wx × pixel).
[[gnu::always_inline]] inline void add_filtered(const FloatRows& converted, const Reach& p,
                                                float gain, std::span<float> sums) {
    const Weights wx = broadcast(*p.wx);
    Rgbx value{};
#pragma GCC unroll 6
    for (std::size_t r = 0; r < 6; ++r) {
        const float* src = converted.row(p.rows[r]);
        Rgbx sum{};
#pragma GCC unroll 6
        for (std::size_t k = 0; k < 6; ++k) {
            sum += wx[k] * load_rgbx(src + p.cols[k]);
        }
        value += (*p.wy)[r] * sum;
    }
    add_to(sums, p.x, (value * gain) * p.w);
}

// The same for two pixels at once, each in its own half of the lanes.
[[gnu::always_inline]] inline void add_filtered(const FloatRows& converted, const Reach& a,
                                                const Reach& b, float gain, std::span<float> sums) {
    std::array<Rgbx2, 6> wx;
    for (std::size_t k = 0; k < 6; ++k) {
        const float l = (*a.wx)[k];
        const float h = (*b.wx)[k];
        wx[k] = Rgbx2{l, l, l, l, h, h, h, h};
    }
    Rgbx2 value{};
#pragma GCC unroll 6
    for (std::size_t r = 0; r < 6; ++r) {
        const float* src_a = converted.row(a.rows[r]);
        const float* src_b = converted.row(b.rows[r]);
        Rgbx2 sum{};
#pragma GCC unroll 6
        for (std::size_t k = 0; k < 6; ++k) {
            sum += wx[k] * __builtin_shufflevector(load_rgbx(src_a + a.cols[k]),
                                                   load_rgbx(src_b + b.cols[k]), 0, 1, 2, 3, 4, 5,
                                                   6, 7);
        }
        const float l = (*a.wy)[r];
        const float h = (*b.wy)[r];
        value += Rgbx2{l, l, l, l, h, h, h, h} * sum;
    }
    const Rgbx2 add = (value * Rgbx2{gain, gain, gain, gain, gain, gain, gain, gain}) *
                      Rgbx2{a.w, a.w, a.w, a.w, b.w, b.w, b.w, b.w};
    add_to(sums, a.x, __builtin_shufflevector(add, add, 0, 1, 2, 3));
    add_to(sums, b.x, __builtin_shufflevector(add, add, 4, 5, 6, 7));
}

QUOREL_CLONED_FOR_NEWER_X86
void add_resampled_row(const core::RgbImage16& frame, const FrameMapping& m, std::uint32_t W,
                       std::uint32_t H, std::uint32_t y, float i, std::span<const float> positions,
                       FloatRows& converted, std::span<float> sums) {
    const LanczosTable& table = lanczos3();
    const std::uint32_t Wf = frame.width();
    const std::uint32_t Hf = frame.height();
    const std::uint16_t* data = frame.data().data();
    const std::size_t last_row = std::size_t{Hf - 1} * Wf * 3;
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
    // The source rows of the row's taps lie between those of its first and
    // last pixel, as the rounded x·step + start is monotone in x. They are
    // converted once a pixel of the row takes a share of this frame.
    const double end_y = static_cast<double>(positions.size() - 1) * step_y + start_y;
    enum class Source { unknown, floats, samples } source = Source::unknown;
    const auto choose = [&] {
        if (!std::isfinite(start_y) || !std::isfinite(end_y)) {
            return Source::samples;
        }
        const auto top = taps(std::floor(std::min(start_y, end_y)), Hf - 1, 1)[0];
        const auto bottom = taps(std::floor(std::max(start_y, end_y)), Hf - 1, 1)[5];
        const bool held = converted.hold(frame, static_cast<std::uint32_t>(top),
                                         static_cast<std::uint32_t>(bottom));
        return held ? Source::floats : Source::samples;
    };
    // A pixel read from converted rows waits for a second one to share its lanes.
    Reach waiting;
    bool is_waiting = false;
    for (std::size_t x = 0; x < positions.size(); ++x) {
        const float w = weight_of(positions[x], i);
        if (!(w > 0.0f)) {
            continue;
        }
        if (source == Source::unknown) {
            source = choose();
        }
        const double sx = static_cast<double>(x) * step_x + start_x;
        const double sy = static_cast<double>(x) * step_y + start_y;
        const double X0 = std::floor(sx);
        const double Y0 = std::floor(sy);
        const auto& wx = phase(table, sx, X0);
        const auto& wy = phase(table, sy, Y0);
        const auto cols = taps(X0, Wf - 1, 3);
        // The filter's negative lobes may leave values outside 0 … 65535; finish clamps.
        if (source == Source::floats) {
            const Reach here{x, w, &wx, &wy, cols, taps(Y0, Hf - 1, 1)};
            if (is_waiting) {
                add_filtered(converted, waiting, here, m.gain, sums);
            } else {
                waiting = here;
            }
            is_waiting = !is_waiting;
            continue;
        }
        const auto rows = taps(Y0, Hf - 1, std::size_t{Wf} * 3);
        const Weights wxs = broadcast(wx);
        Rgbx value{};
        for (std::size_t r = 0; r < 6; ++r) {
            value += wy[r] * across(data + rows[r], cols, wxs, rows[r] == last_row);
        }
        add_to(sums, x, (value * m.gain) * w);
    }
    if (is_waiting) {
        add_filtered(converted, waiting, m.gain, sums);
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
    // The positions and sums of a 24 MP output take 384 MB. Left uninitialised
    // and first touched row by row on the workers, where the sums are cleared:
    // cleared on this thread alone, they held up the start of the export by a
    // tenth of a second or more.
    acc.positions_ = core::large_buffer<float>(pixels);
    acc.sums_ = core::large_buffer<float>(pixels * 3);
    acc.row_ranges_.resize(height);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const auto& rows) {
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            const std::span<float> row(acc.positions_.get() + std::size_t{y} * width, width);
            params.row(width, height, y, row);
            std::fill_n(acc.sums_.get() + std::size_t{y} * width * 3, std::size_t{width} * 3, 0.0f);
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
    tbb::enumerable_thread_specific<FloatRows> converted;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height_), [&](const auto& rows) {
        FloatRows& frame_rows = converted.local();
        for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
            const auto [lo, hi] = row_ranges_[y];
            // No pixel of a row outside lo − 1 … hi + 1 gives this frame any weight.
            if (!(lo - 1.0f < i && i < hi + 1.0f)) {
                continue;
            }
            const auto positions = this->positions().subspan(y * W, W);
            const auto sums = std::span(sums_.get() + y * W * 3, W * 3);
            if (direct) {
                add_direct_row(frame, y, i, positions, sums);
            } else {
                add_resampled_row(frame, mapping, width_, height_, y, i, positions, frame_rows,
                                  sums);
            }
        }
    });
}

core::RgbImage16 ExportAccumulator::finish() && { return std::move(*this).finish({}); }

core::RgbImage16 ExportAccumulator::finish(std::vector<std::uint16_t> storage) && {
    const std::size_t count = std::size_t{width_} * height_ * 3;
    // A buffer of the output's size (a frame's, once it is added) is taken
    // over as it is: every sample is overwritten.
    std::vector<std::uint16_t> samples;
    if (storage.capacity() >= count) {
        samples = std::move(storage);
    } else {
        core::reserve_large(samples, count);
    }
    storage = {};
    samples.resize(count);
    const std::span<const float> sums(sums_.get(), count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const auto& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            samples[k] = to_sample(sums[k]);
        }
    });
    auto image = core::RgbImage16::from_samples(width_, height_, std::move(samples));
    QUOREL_ASSERT(image.has_value(), "buffer sized for the output");
    return *std::move(image);
}

}  // namespace quorel::render
