#include "app/export.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/text.hpp"
#include "io/read.hpp"
#include "io/write.hpp"

namespace quorel::app::exporting {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Closes the receiving end when the export leaves its scope by any path, so a
// reader waiting to send sees the channel closed before it is joined.
struct CloseOnExit {
    Channel<FrameMessage>::Receiver& receiver;
    ~CloseOnExit() { receiver.close(); }
};

std::expected<void, Error> run(const Edit& edit, const LoadedStack& stack, const fs::path& path,
                               const StatusFn& status, ExportTiming& timing) {
    const render::SelectionParams params = selection(edit, stack);
    render::ExportAccumulator accumulator =
        render::ExportAccumulator::make(stack.width, stack.height, params);
    const render::FrameRange range = accumulator.frames_needed();
    const std::size_t count = range.last >= range.first ? range.last - range.first + 1 : 0;
    timing.frames = count;

    std::optional<Error> failure;
    // The last frame's samples, once it is added: the output is written over them.
    std::vector<std::uint16_t> last_frame;
    {
        auto [sender, receiver] = Channel<FrameMessage>::make();
        std::chrono::nanoseconds decode_time{};
        // Declared before the reader, so it outlives it.
        SpareSamples spare;
        std::jthread reader([&stack, range, &decode_time, &spare, tx = std::move(sender)]() mutable {
            read_needed_frames(std::move(tx), range, stack, &decode_time, &spare);
        });
        const CloseOnExit close{receiver};
        std::size_t done = 0;
        while (auto message = receiver.receive()) {
            const std::size_t i = message->index;
            if (!message->image) {
                failure = std::move(message->image.error());
                break;
            }
            core::RgbImage16& image = *message->image;
            if (image.width() != stack.width || image.height() != stack.height) {
                failure = Error(fmt::format("{} changed size since the stack was loaded",
                                            file_name(stack.frames[i].path)));
                break;
            }
            const auto t = Clock::now();
            stack.defects.repair(i, image);
            accumulator.add_frame(i, image, stack.mappings[i]);
            timing.accumulate += Clock::now() - t;
            spare.put(std::move(image).into_samples());
            ++done;
            status(done == count ? std::string("Writing the TIFF\u2026")
                                 : fmt::format("Exporting: frame {} of {}\u2026", done, count));
        }
        receiver.close();
        reader.join();
        if (!failure && done < count) {
            failure = Error("decoding stopped early");
        }
        timing.decode = decode_time;
        last_frame = spare.take();
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }

    const auto t_write = Clock::now();
    const core::RgbImage16 image = std::move(accumulator).finish(std::move(last_frame));
    const io::WriteOptions options{.software = "Quorel 1.0.0", .deflate = true};
    auto written = io::write_rgb16(path.string(), image, stack.metadata_frame().header.directories, options);
    timing.write = Clock::now() - t_write;
    if (!written) {
        return std::unexpected(from_io(written.error()).context(fmt::format("writing {}", display(path))));
    }
    return {};
}

// A frame's pixels, or why it has none under its file name. A fault (a failed
// allocation, in the decoder or in naming the file) is reported like an
// unreadable frame, so the export ends with an error instead of waiting for a
// frame that never comes; with no memory left to name the file, unnamed.
std::expected<core::RgbImage16, Error> read_frame(const fs::path& path, SpareSamples* spare) {
    try {
        auto image = io::read_rgb16(path.string(), spare != nullptr ? spare->take() : std::vector<std::uint16_t>{});
        if (!image) {
            return std::unexpected(from_io(image.error()).context(file_name(path)));
        }
        return std::move(*image);
    } catch (...) {
        Error fault = fault_error(std::current_exception());
        try {
            fault.context(file_name(path));
        } catch (...) {
            // The fault stays as it was, unnamed.
        }
        return std::unexpected(std::move(fault));
    }
}

}  // namespace

void SpareSamples::put(std::vector<std::uint16_t> samples) {
    const std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
}

std::vector<std::uint16_t> SpareSamples::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
}

void read_needed_frames(Channel<FrameMessage>::Sender sender, render::FrameRange range,
                        const LoadedStack& stack, std::chrono::nanoseconds* decode_time,
                        SpareSamples* spare) {
    if (range.last < range.first) {
        return;
    }
    try {
        for (std::size_t i = range.first;; ++i) {
            const auto t = Clock::now();
            FrameMessage message{i, read_frame(stack.frames[i].path, spare)};
            if (decode_time != nullptr) {
                *decode_time += Clock::now() - t;
            }
            const bool failed = !message.image.has_value();
            if (!sender.send(std::move(message)) || failed || i == range.last) {
                return;
            }
            // Decoding and adding both run on the whole worker pool, so decoding
            // further ahead gains nothing; waiting until the frame is taken keeps
            // two full frames alive instead of three, and by then the frame
            // before it is added and its samples are spare.
            if (!sender.wait_until_taken()) {
                return;
            }
        }
    } catch (const std::exception&) {
        // A fault outside the reading of a frame, which sends its own (a lock
        // the system refuses): the sender is dropped, which closes the channel,
        // and the export fails for the frames that never came.
    }
}

std::expected<void, Error> export_tiff(const Edit& edit, const LoadedStack& stack, const fs::path& path,
                                       const StatusFn& status, ExportTiming* timing) {
    ExportTiming local;
    try {
        return run(edit, stack, path, status, timing != nullptr ? *timing : local);
    } catch (...) {
        return std::unexpected(fault_error(std::current_exception()));
    }
}

}  // namespace quorel::app::exporting
