/*
 * Plans a stack before any pixel is made: the focus distances, magnifications, drifts, gains and
 * capture times of the frames, the sensor defects and the scene, all drawn from the seed.
 * plan_stack spaces the focus in equal dioptre steps, rounds each distance to tenths of a
 * millimetre, and derives every other distance value from the rounded one. A scene point s appears
 * at magnification × s + drift in a frame's normalised units; mapping, to_scene and pixel_size all
 * follow from that relation.
 */
#include "tools/make_stack/plan.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "tools/make_stack/random.hpp"

namespace quorel::make_stack {
namespace {

// Capture times: one frame every 250 ms from a fixed start, so the sub-second
// texts ("00", "25", "50", "75") exercise the reader's padding of short fractions.
void set_capture_time(FramePlan& frame, std::size_t f) {
    // For example, f = 5 gives ms = 1250 and seconds = 1, so the time is 10:00:01 and sub_sec =
    // 250 / 10 = "25".
    const std::size_t ms = f * 250;
    const std::size_t seconds = ms / 1000;
    frame.date_time = fmt::format("2026:05:01 {:02}:{:02}:{:02}", 10 + seconds / 3600, seconds / 60 % 60,
                                  seconds % 60);
    frame.sub_sec = fmt::format("{:02}", ms % 1000 / 10);
}

// Each defect gets up to 1000 draws to land at Chebyshev distance 6 or more from every defect
// already placed; if one never fits, the whole placement fails. The result is then sorted by row
// and then by column.
std::optional<std::vector<Defect>> place_defects(const StackOptions& o) {
    Stream draw(o.seed, 4);
    std::vector<Defect> defects;
    // Four pixels from every edge: a reader's hot-pixel test needs the
    // neighbours two pixels away on each side. Six apart: no two defects form a cluster.
    for (std::uint32_t i = 0; i < o.defects; ++i) {
        bool placed = false;
        for (int attempt = 0; attempt < 1000 && !placed; ++attempt) {
            Defect d{static_cast<std::uint32_t>(draw.integer(4, o.width - 5)),
                     static_cast<std::uint32_t>(draw.integer(4, o.height - 5)),
                     draw.uniform() < 0.6 ? DefectKind::Hot : DefectKind::Dead};
            placed = std::none_of(defects.begin(), defects.end(), [&](const Defect& e) {
                // On unsigned values, each axis gap is the larger coordinate minus the smaller.
                return std::max(d.x > e.x ? d.x - e.x : e.x - d.x, d.y > e.y ? d.y - e.y : e.y - d.y) < 6;
            });
            if (placed) {
                defects.push_back(d);
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    std::sort(defects.begin(), defects.end(),
              [](const Defect& l, const Defect& r) { return std::pair(l.y, l.x) < std::pair(r.y, r.x); });
    return defects;
}

}  // namespace

// Taking q_ref = M_ref s + d_ref and q_f = M_f s + d_f and eliminating s gives q_f = a q_ref +
// (d_f − a d_ref), with a = M_f / M_ref. Because the reference frame is the most magnified, a ≤ 1.
core::Similarity StackPlan::mapping(std::size_t f) const {
    const FramePlan& ref = frames[reference];
    const FramePlan& frame = frames[f];
    const double a = frame.magnification / ref.magnification;
    return {a, 0.0, frame.drift.x - a * ref.drift.x, frame.drift.y - a * ref.drift.y};
}

core::Vec2 StackPlan::to_scene(std::size_t f, core::Vec2 q) const {
    const FramePlan& frame = frames[f];
    return {(q.x - frame.drift.x) / frame.magnification, (q.y - frame.drift.y) / frame.magnification};
}

double StackPlan::pixel_size(std::size_t f) const {
    return 1.0 / (geometry().half_extent() * frames[f].magnification);
}

double StackPlan::frame_index(double dioptres) const {
    return focus.index_at(dioptres);
}

double StackPlan::blur_radius(double dioptres, std::size_t f) const {
    return blur_per_dioptre * std::abs(dioptres - frames[f].dioptres);
}

std::expected<StackPlan, std::string> plan_stack(const StackOptions& options) {
    StackPlan plan;
    plan.options = options;
    const std::uint32_t n = options.frames;
    const double near_d = 1.0 / options.near;
    const double far_d = 1.0 / options.far;
    // For example, near 0.3 m and far 1.5 m give 3.333 and 0.667 dioptres, so 12 frames have steps
    // of 2.667 / 11 ≈ 0.242.
    const double step_d = (near_d - far_d) / (n - 1);
    const core::ImageGeometry geometry = plan.geometry();
    const double h = geometry.half_extent();
    // Frame numbers have at least three digits: 12 frames give frame_001.tif, and 1500 frames give
    // frame_0001.tif.
    const std::size_t digits = std::max<std::size_t>(3, fmt::formatted_size("{}", n));

    Stream draw(options.seed, 5);
    const double drift_angle = draw.uniform(0.0, 2.0 * std::numbers::pi);
    std::vector<std::optional<double>> distances;
    for (std::uint32_t f = 0; f < n; ++f) {
        FramePlan frame;
        frame.file_name = fmt::format("frame_{:0{}}.tif", f + 1, digits);
        // Equal steps in dioptres, as a focus-bracketing camera takes them.
        const double k = options.order == FocusOrder::NearFirst ? f : n - 1 - f;
        const double planned = near_d - k * step_d;
        // Rounded first, so that distance and dioptres match the tag; for example, 3.333 dioptres
        // gives 3000 tenths, which is 0.3 m.
        frame.distance_tenth_mm = static_cast<std::uint32_t>(std::lround(10000.0 / planned));
        frame.distance = frame.distance_tenth_mm / 10000.0;
        frame.dioptres = 1.0 / frame.distance;
        // Magnification follows the capture index f whatever the focus order, so with positive
        // breathing the last frame is the reference; with zero breathing, max_element picks frame
        // 0.
        frame.magnification = 1.0 + options.breathing * f / (n - 1);
        const double along = options.drift * f;
        const double jitter = 0.3 * options.drift;
        // The draws come in a fixed order — the angle, then the x jitter, y jitter and gain of
        // each frame — and changing that order changes every seeded stack.
        frame.drift = {(along * std::cos(drift_angle) + draw.uniform(-jitter, jitter)) / h,
                       (along * std::sin(drift_angle) + draw.uniform(-jitter, jitter)) / h};
        frame.gain = 1.0 + options.wobble * draw.uniform(-1.0, 1.0);
        set_capture_time(frame, f);
        distances.emplace_back(frame.distance);
        plan.frames.push_back(std::move(frame));
    }
    auto focus = core::FocusTable::from_distances(distances);
    if (!focus) {
        return std::unexpected(fmt::format(
            "{} frames between {} m and {} m are too close to write in tenths of a millimetre", n,
            options.near, options.far));
    }
    plan.focus = std::move(*focus);
    plan.reference = static_cast<std::size_t>(
        std::max_element(plan.frames.begin(), plan.frames.end(),
                         [](const FramePlan& l, const FramePlan& r) { return l.magnification < r.magnification; }) -
        plan.frames.begin());
    // blur is a radius per focus step, as a fraction of the longer side, and dividing by step_d
    // converts it to pixels per dioptre; for example, 0.0012 × 2400 = 2.88 px, and 2.88 / 0.242 ≈
    // 11.9.
    plan.blur_per_dioptre = options.blur * std::max(options.width, options.height) / step_d;

    auto defects = place_defects(options);
    if (!defects) {
        return std::unexpected(
            fmt::format("{} sensor defects do not fit six pixels apart in {}x{}", options.defects,
                        options.width, options.height));
    }
    plan.defects = std::move(*defects);
    plan.scene = make_scene({options.width, options.height, near_d, far_d, step_d, n, options.seed});
    return plan;
}

}  // namespace quorel::make_stack
