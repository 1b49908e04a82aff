// The stack's plan: everything random about a stack, drawn once from the seed
// before any pixel is made — the scene, every frame's focus distance,
// magnification (focus breathing), drift, exposure gain and capture time, and
// the sensor's hot and dead pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/focus.hpp"
#include "core/geometry.hpp"
#include "core/transform.hpp"
#include "tools/make_stack/options.hpp"
#include "tools/make_stack/scene.hpp"

namespace quorel::make_stack {

struct FramePlan {
    std::string file_name;
    // Focus distance as written, a whole number of tenths of a millimetre.
    std::uint32_t distance_tenth_mm = 0;
    double distance = 0.0;       // metres: distance_tenth_mm / 10000
    double dioptres = 0.0;       // 1 / distance
    double magnification = 1.0;  // this frame's normalised units per scene unit
    core::Vec2 drift;            // shift, this frame's normalised units
    double gain = 1.0;           // exposure factor on the scene's light
    std::string date_time;       // Exif DateTimeOriginal
    std::string sub_sec;         // Exif SubSecTimeOriginal
};

enum class DefectKind { Hot, Dead };

// A sensor pixel stuck at full scale (hot) or at zero (dead) in every frame.
struct Defect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    DefectKind kind = DefectKind::Hot;
    friend bool operator==(const Defect&, const Defect&) = default;
};

struct StackPlan {
    StackOptions options;
    Scene scene;
    std::vector<FramePlan> frames;  // stack order = capture order = file-name order
    core::FocusTable focus;         // the frames' dioptres as a reader finds them
    std::size_t reference = 0;      // the most magnified frame (the first of equals)
    double blur_per_dioptre = 0.0;  // circle-of-confusion radius, pixels per dioptre of defocus
    std::vector<Defect> defects;    // sorted by y, then x

    core::ImageGeometry geometry() const { return {options.width, options.height}; }
    // From the reference frame's normalised coordinates into frame f's.
    core::Similarity mapping(std::size_t f) const;
    // From frame f's normalised coordinates to scene units.
    core::Vec2 to_scene(std::size_t f, core::Vec2 q) const;
    // The side of one of frame f's pixels, scene units.
    double pixel_size(std::size_t f) const;
    // Fractional frame index at which a depth is sharpest, held to the stack.
    double frame_index(double dioptres) const;
    // Circle-of-confusion radius in frame f of a point at this depth, pixels.
    double blur_radius(double dioptres, std::size_t f) const;
};

// Fails when the options cannot give distinct focus distances in tenths of a
// millimetre or leave no room for the requested sensor defects.
std::expected<StackPlan, std::string> plan_stack(const StackOptions& options);

}  // namespace quorel::make_stack
