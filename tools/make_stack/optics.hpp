// The light that reaches the sensor for one frame: the scene seen through a
// thin lens focused at the frame's distance. A point's blur radius grows
// linearly with its distance in dioptres from the frame's focus; the frame's
// magnification (focus breathing) and drift place the scene on the sensor.
// The surface is blurred with a per-pixel radius; each card, whose depth is
// one value, is blurred as its own layer (colour and coverage) and laid over
// what lies behind it, far to near, so a blurred near edge spreads over the
// surface behind it as a real lens spreads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tools/make_stack/plan.hpp"

namespace quorel::make_stack {

// An allocator that leaves new elements uninitialised: a frame's buffers are
// hundreds of megabytes, and zeroing them on one thread before the parallel
// loops overwrite every element would cost more than filling them.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }
};

template <class T>
using Buffer = std::vector<T, Uninitialised<T>>;

// Linear light, interleaved R, G, B floats, row by row.
struct FloatImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Buffer<float> samples;
};

// The buffers of one rendering, kept from frame to frame by a caller that
// renders many: a fresh buffer of hundreds of megabytes costs the kernel a
// zeroed page for every 4 KiB of it.
struct OpticsScratch {
    Buffer<float> surface;
    Buffer<float> half_widths;
    FloatImage image;  // the result
};

// Frame f's image before the sensor (no gain, noise or defects yet), into scratch.image.
void render_optics(const StackPlan& plan, std::size_t f, OpticsScratch& scratch);
FloatImage render_optics(const StackPlan& plan, std::size_t f);

}  // namespace quorel::make_stack
