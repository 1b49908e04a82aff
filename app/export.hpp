// The export job: composites the edit at the frames' full resolution and writes
// it as a 16-bit TIFF with the metadata of the stack's last frame. The frames
// the output needs are decoded one after the other by a reader thread scoped to
// the export, handed over through a channel of capacity one, repaired and
// added to the accumulator; the file goes through the writer's partial file.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/channel.hpp"
#include "app/edit.hpp"
#include "app/error.hpp"
#include "app/stack.hpp"
#include "core/image.hpp"
#include "render/export.hpp"

namespace quorel::app::exporting {

// One frame from the reader: its index and its pixels or the reason it has none.
struct FrameMessage {
    std::size_t index = 0;
    std::expected<core::RgbImage16, Error> image;
};

using StatusFn = std::function<void(const std::string&)>;

// Wall time of the export's phases, for the pipeline harness.
struct ExportTiming {
    std::chrono::nanoseconds decode{};      // reader thread: decoding the frames
    std::chrono::nanoseconds accumulate{};  // repair and accumulation of every frame
    std::chrono::nanoseconds write{};       // finishing the sums and writing the file
    std::size_t frames = 0;                 // frames the output needed
};

// A frame's samples that the export thread has finished with, kept for the
// reader to decode a later frame into, so that no frame after the first two
// pays for a fresh buffer's clearing and page faults. Holds at most one.
class SpareSamples {
public:
    void put(std::vector<std::uint16_t> samples);
    // The kept samples, or none.
    std::vector<std::uint16_t> take();

private:
    std::mutex mutex_;
    std::vector<std::uint16_t> samples_;
};

// The reader thread's body: decodes the frames of `range` in order and sends
// them, each once the one before has been taken, so that at most two full
// frames are alive (one being added, one being decoded); stops after sending
// an error or when the receiver has gone. Throws nothing: a frame that
// cannot be read, for whatever reason, is sent as an error, and a fault that
// leaves nothing to send ends the thread with the channel closed early. Adds
// its decoding time to `decode_time` when given; decodes into `spare`'s
// samples when it has some.
void read_needed_frames(Channel<FrameMessage>::Sender sender, render::FrameRange range,
                        const LoadedStack& stack, std::chrono::nanoseconds* decode_time,
                        SpareSamples* spare = nullptr);

// Writes the composite of `edit` to `path`, reporting "Exporting: frame {} of
// {}…" and "Writing the TIFF…" through `status`.
std::expected<void, Error> export_tiff(const Edit& edit, const LoadedStack& stack,
                                       const std::filesystem::path& path, const StatusFn& status,
                                       ExportTiming* timing = nullptr);

}  // namespace quorel::app::exporting
