// The stack loader: turns a folder of TIFF frames into a LoadedStack — frames in
// stack order, proxies, focus table, alignment, frame mappings, sensor defects,
// energy maps and the two depth maps. It runs on the caller's (loader) thread,
// reads headers on the worker pool and decodes frames on decode threads scoped
// to the call; progress goes to the caller's callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "align/luma.hpp"
#include "align/stack.hpp"
#include "app/error.hpp"
#include "core/focus.hpp"
#include "core/image.hpp"
#include "depth/defects.hpp"
#include "depth/energy.hpp"
#include "depth/map.hpp"
#include "io/read.hpp"
#include "render/mapping.hpp"

namespace quorel::app {

// One file of the stack. Only the first and the last frame of a loaded stack
// keep their directories (the display colour's profile, the export's
// metadata); the others' are empty, so that a stack's memory does not grow
// with its frames' metadata.
struct Frame {
    io::FrameHeader header;
    std::filesystem::path path;  // as listed
};

// The result of one load; never changed afterwards and shared read-only.
// Every per-frame list has one entry per frame, in stack order.
struct LoadedStack {
    std::filesystem::path folder;
    std::vector<Frame> frames;  // at least two
    std::vector<core::RgbImage8> proxies;  // longest side at most 1600
    core::FocusTable focus;
    align::StackAlignment alignment;
    std::vector<render::FrameMapping> mappings;  // reference frame → frame, with gain
    depth::DepthMaps depth;  // favoured while "Sharp outlines" is on, plain while off
    depth::SensorDefects defects;
    std::vector<depth::EnergyMap> energies;  // with their defect cells
    std::size_t reference = 0;  // the most magnified frame: the output's framing
    std::uint32_t width = 0;    // frame 0's size in pixels, shared by every frame
    std::uint32_t height = 0;

    // The bytes of frame 0's ICC profile (first tag 34675 of its main directory).
    std::optional<std::vector<std::uint8_t>> icc_profile() const;
    // The last frame, whose directories the export copies.
    const Frame& metadata_frame() const;
    // "Aligned: {:.1} % focus breathing; output framed like frame {}."
    std::string alignment_text() const;
    // The largest per-frame repair count as a sentence; none without defects.
    std::optional<std::string> defects_text() const;
};

// What the loader reports while it runs.
struct Loading {
    std::uint64_t done = 0;  // frames decoded so far
    std::uint64_t total = 0;
    friend bool operator==(const Loading&, const Loading&) = default;
};
struct Aligning {
    friend bool operator==(const Aligning&, const Aligning&) = default;
};
struct Mapping {
    friend bool operator==(const Mapping&, const Mapping&) = default;
};
using LoadProgress = std::variant<Loading, Aligning, Mapping>;

// Called from the loader thread and from several decode threads at once.
using ProgressFn = std::function<void(const LoadProgress&)>;

// The status text of a progress value: "Loading frame {} of {}…",
// "Aligning frames…", "Mapping depth…".
std::string progress_text(const LoadProgress& progress);

// Wall time of each phase of one load, for the pipeline harness.
struct LoadTiming {
    std::chrono::nanoseconds headers{};  // listing, headers, ordering
    std::chrono::nanoseconds decode{};   // decode threads, start to last join
    std::chrono::nanoseconds align{};    // alignment and frame mappings
    std::chrono::nanoseconds defects{};  // sensor defects
    std::chrono::nanoseconds depth{};    // both depth maps
    std::uint64_t decode_threads = 0;
};

namespace stack {

// Loads the folder. `timing`, when given, receives the phase times.
std::expected<LoadedStack, Error> load(const std::filesystem::path& folder, const ProgressFn& progress,
                                       LoadTiming* timing = nullptr);

}  // namespace stack

// The first mismatch with the first frame, in size and then colour profile.
std::expected<void, Error> check_consistency(std::span<const Frame> frames);

// Whether lower frame indices are nearer the camera: true unless the last
// positive distance is smaller than the first, and true without two of them.
bool near_first(std::span<const std::optional<double>> distances);

// The reductions of one decoded frame that the stack keeps (or needs to align).
struct Decoded {
    core::RgbImage8 proxy;
    align::LumaImage luma;
    depth::EnergyMap energy;
};

struct DecodeResult {
    std::size_t index = 0;
    std::expected<Decoded, Error> value;
};

// The two counters that the decode threads of one load share.
struct DecodeCounters {
    std::atomic<std::size_t> next{0};     // next frame index to claim
    std::atomic<std::size_t> decoded{0};  // frames decoded so far
    // Counting a frame and reporting it happen as one step, so the reports
    // reach the status line in order and it never counts backwards.
    std::mutex report;
};

// Shown each decoded frame's luma (index, image) as soon as it is reported.
using LumaSink = std::function<void(std::size_t, const align::LumaImage&)>;

// The body of one decode thread: claims frame indices until none are left,
// decodes and reduces each frame; the first failure stops every thread from
// claiming further frames.
std::vector<DecodeResult> decode_frames(std::span<const Frame> frames, DecodeCounters& counters,
                                        const ProgressFn& progress, const LumaSink& decoded = {});

// Frame m's brightness (0–1, times its gain) at a point of the reference
// frame's normalised coordinates: the luma pixel under the mapped point,
// without a half-pixel shift, held to the image.
float guide(const align::LumaImage& luma, const render::FrameMapping& mapping, double x, double y);

// An IoError as the application's error: its text, then its cause unless the
// text already ends with it.
Error from_io(const io::IoError& e);

}  // namespace quorel::app
