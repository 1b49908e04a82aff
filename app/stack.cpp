#include "app/stack.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "app/folder.hpp"
#include "app/text.hpp"
#include "core/assert.hpp"
#include "render/proxy.hpp"

namespace quorel::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kProxySide = 1600;
constexpr std::uint32_t kAnalysisSide = 2400;

// Carries each frame's luma from the decode threads to the loader thread,
// which aligns the frames in stack order while later ones still decode.
class Arrivals {
public:
    Arrivals(std::size_t frames, std::size_t threads) : lumas_(frames), running_(threads) {}

    // A copy, so the decode thread keeps its own for the stack.
    void deliver(std::size_t index, const align::LumaImage& luma) {
        std::optional<align::LumaImage> copy(luma);
        {
            const std::lock_guard lock(mutex_);
            lumas_[index] = std::move(copy);
        }
        changed_.notify_all();
    }

    // Frame `index`'s luma once it is decoded; nothing when every decode
    // thread has ended without it (a failed or abandoned frame).
    std::optional<align::LumaImage> take(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lumas_[index].has_value() || running_ == 0; });
        return std::exchange(lumas_[index], std::nullopt);
    }

    // Counts out `threads` decode threads that will deliver nothing more:
    // ended, or never started.
    void depart(std::size_t threads) {
        {
            const std::lock_guard lock(mutex_);
            running_ -= threads;
        }
        changed_.notify_all();
    }

    // Counts a decode thread out however it ends, so `take` never waits for
    // a frame that no thread will deliver.
    class Departure {
    public:
        explicit Departure(Arrivals& arrivals) : arrivals_(arrivals) {}
        Departure(const Departure&) = delete;
        Departure& operator=(const Departure&) = delete;
        ~Departure() { arrivals_.depart(1); }

    private:
        Arrivals& arrivals_;
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<align::LumaImage>> lumas_;
    std::size_t running_;
};

// Headers of every path, in listing order, on the worker pool. The first
// failure in time wins; paths not yet started are then skipped.
std::expected<std::vector<Frame>, Error> read_headers(std::span<const fs::path> paths) {
    std::vector<std::optional<io::FrameHeader>> headers(paths.size());
    std::mutex slot_mutex;
    std::optional<Error> first_error;
    std::atomic<bool> failed{false};
    const auto record = [&](Error e) {
        std::lock_guard lock(slot_mutex);
        if (!first_error) {
            first_error = std::move(e);
            failed = true;
        }
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 1), [&](const auto& range) {
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
            if (failed.load()) {
                return;
            }
            auto header = io::read_header(paths[k].string());
            if (!header) {
                record(from_io(header.error()).context(file_name(paths[k])));
                return;
            }
            // The reductions need at least one pixel; stop such a frame here,
            // where the file can still be named.
            if (header->width == 0 || header->height == 0) {
                record(Error(fmt::format("the image has no pixels ({}x{})", header->width,
                                         header->height))
                           .context(file_name(paths[k])));
                return;
            }
            // Only two frames' directories are read after the load; the rest
            // would make the load's memory grow with the folder's metadata.
            header->directories = {};
            headers[k] = std::move(*header);
        }
    });
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    std::vector<Frame> frames;
    frames.reserve(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        QUOREL_ASSERT(headers[k].has_value(), "every header read");
        frames.push_back(Frame{std::move(*headers[k]), paths[k]});
    }
    return frames;
}

// Capture time when every frame has one (equal keys by path), else path.
// Paths of one folder compare as their file names' bytes. Both sorts are
// stable, so equal elements keep their listing order.
void put_in_stack_order(std::vector<Frame>& frames) {
    struct Keyed {
        std::optional<std::string> key;
        Frame frame;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(frames.size());
    for (Frame& f : frames) {
        auto key = f.header.metadata.capture_key();
        keyed.push_back(Keyed{std::move(key), std::move(f)});
    }
    const bool all_keyed = std::ranges::all_of(keyed, [](const Keyed& k) { return k.key.has_value(); });
    std::ranges::stable_sort(keyed, [all_keyed](const Keyed& l, const Keyed& r) {
        if (all_keyed && *l.key != *r.key) {
            return *l.key < *r.key;
        }
        return l.frame.path.native() < r.frame.path.native();
    });
    frames.clear();
    for (Keyed& k : keyed) {
        frames.push_back(std::move(k.frame));
    }
}

// Reads again the directories that outlive the load: frame 0's colour
// profile (the display colour) and the last frame's (copied by the export).
// A file that no longer says what its first reading said has changed under
// the load, and the load fails naming it.
std::expected<void, Error> read_kept_directories(std::vector<Frame>& frames) {
    for (Frame* f : {&frames.front(), &frames.back()}) {
        auto header = io::read_header(f->path.string());
        if (!header) {
            return std::unexpected(from_io(header.error()).context(file_name(f->path)));
        }
        if (header->width != f->header.width || header->height != f->header.height ||
            header->bits_per_sample != f->header.bits_per_sample ||
            header->metadata != f->header.metadata) {
            return std::unexpected(
                Error("the file changed while the stack was loading").context(file_name(f->path)));
        }
        f->header.directories = std::move(header->directories);
    }
    return {};
}

// Starts `body` on a thread of its own, kept in `threads`; false when the
// system grants no thread now (a limit on threads, or no room for its stack).
template <class Body>
bool start_thread(std::vector<std::jthread>& threads, Body&& body) {
    try {
        threads.emplace_back(std::forward<Body>(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::expected<LoadedStack, Error> load_listed(const fs::path& folder, std::span<const fs::path> paths,
                                              const ProgressFn& progress, LoadTiming& timing,
                                              Clock::time_point t_headers, tbb::task_arena& arena) {
    auto read = read_headers(paths);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    std::vector<Frame> frames = std::move(*read);
    std::erase_if(frames, [](const Frame& f) { return f.header.metadata.is_quorel_result(); });
    if (frames.size() < 2) {
        return std::unexpected(Error(fmt::format("{} holds fewer than two frames.", display(folder))));
    }
    if (auto ok = check_consistency(frames); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    put_in_stack_order(frames);
    if (auto kept = read_kept_directories(frames); !kept) {
        return std::unexpected(std::move(kept.error()));
    }

    const std::size_t n = frames.size();
    std::vector<std::optional<double>> distances;
    distances.reserve(n);
    for (const Frame& f : frames) {
        distances.push_back(f.header.metadata.focus_distance);
    }
    core::FocusTable focus =
        core::FocusTable::from_distances(distances).value_or(core::FocusTable::equal_steps(n));
    const auto t_decode = Clock::now();
    timing.headers = t_decode - t_headers;

    const std::uint64_t threads = decode_worker_count(n);
    timing.decode_threads = threads;
    DecodeCounters counters;
    std::vector<DecodeResult> results;
    align::StackAligner aligner;
    {
        // Declared before the threads, so it outlives them.
        Arrivals arrivals(n, threads);
        std::vector<std::vector<DecodeResult>> lists(threads);
        // A fault is kept as it was thrown: its message needs memory, which
        // the thread may have run out of, and an exception that left the
        // thread would end the program. The loader words it once they are joined.
        std::vector<std::exception_ptr> faults(threads);
        {
            std::vector<std::jthread> workers;
            workers.reserve(threads);
            for (std::uint64_t t = 0; t < threads; ++t) {
                // Under a limit on threads the system may grant fewer: the
                // started ones decode every frame, and with none started the
                // loading thread decodes them itself.
                if (!start_thread(workers, [&, t] {
                    const Arrivals::Departure departure(arrivals);
                    try {
                        const LumaSink deliver = [&](std::size_t k, const align::LumaImage& luma) {
                            arrivals.deliver(k, luma);
                        };
                        lists[t] = arena.execute([&] { return decode_frames(frames, counters, progress, deliver); });
                    } catch (...) {
                        faults[t] = std::current_exception();
                        counters.next.store(n);
                    }
                })) {
                    arrivals.depart(threads - t);
                    break;
                }
            }
            if (workers.empty() && threads > 0) {
                // One thread claims the frames in stack order, so its results
                // come in the order the alignment takes them.
                lists[0] = decode_frames(frames, counters, progress, {});
                for (const DecodeResult& r : lists[0]) {
                    if (!r.value) {
                        break;
                    }
                    aligner.add(r.value->luma);
                }
            } else {
                // The pair fits run here, one after the other in stack order
                // as the alignment asks, but each as soon as its two frames
                // are decoded, while the later frames still decode.
                for (std::size_t k = 0; k < n; ++k) {
                    std::optional<align::LumaImage> luma = arrivals.take(k);
                    if (!luma) {
                        break;
                    }
                    aligner.add(*luma);
                }
            }
        }
        for (const std::exception_ptr& fault : faults) {
            if (fault) {
                return std::unexpected(fault_error(fault));
            }
        }
        for (auto& list : lists) {
            std::ranges::move(list, std::back_inserter(results));
        }
    }
    std::ranges::sort(results, {}, &DecodeResult::index);
    std::vector<core::RgbImage8> proxies;
    std::vector<align::LumaImage> lumas;
    std::vector<depth::EnergyMap> energies;
    proxies.reserve(n);
    lumas.reserve(n);
    energies.reserve(n);
    for (DecodeResult& r : results) {
        if (!r.value) {
            return std::unexpected(std::move(r.value.error()));
        }
        proxies.push_back(std::move(r.value->proxy));
        lumas.push_back(std::move(r.value->luma));
        energies.push_back(std::move(r.value->energy));
    }
    results.clear();
    if (proxies.size() < n) {
        return std::unexpected(Error("decoding stopped early"));
    }
    const auto t_align = Clock::now();
    timing.decode = t_align - t_decode;

    progress(Aligning{});
    QUOREL_ASSERT(aligner.frames() == n, "every decoded frame was aligned");
    align::StackAlignment alignment = std::move(aligner).finish(lumas);
    const std::size_t reference = alignment.most_magnified();
    std::vector<render::FrameMapping> mappings;
    mappings.reserve(n);
    for (std::size_t f = 0; f < n; ++f) {
        mappings.push_back(render::FrameMapping::make(alignment.relative_transform(reference, f),
                                                      alignment.relative_gain(reference, f)));
    }
    progress(Mapping{});
    // Defects and depth meet the frames from the reference framing, as the
    // preview and the export do, not through the alignment's transforms into frame 0.
    std::vector<core::Similarity> similarities;
    similarities.reserve(n);
    for (const auto& m : mappings) {
        similarities.push_back(m.similarity());
    }
    const auto t_defects = Clock::now();
    timing.align = t_defects - t_align;

    const std::uint32_t width = frames[0].header.width;
    const std::uint32_t height = frames[0].header.height;
    depth::SensorDefects defects = depth::mark_sensor_defects(energies, similarities, width, height);
    const auto t_depth = Clock::now();
    timing.defects = t_depth - t_defects;

    const auto brightness = [&](std::size_t m, double x, double y) {
        return guide(lumas[m], mappings[m], x, y);
    };
    depth::DepthMaps maps = depth::depth_map(energies, similarities, near_first(distances), brightness);
    timing.depth = Clock::now() - t_depth;

    return LoadedStack{
        .folder = folder,
        .frames = std::move(frames),
        .proxies = std::move(proxies),
        .focus = std::move(focus),
        .alignment = std::move(alignment),
        .mappings = std::move(mappings),
        .depth = std::move(maps),
        .defects = std::move(defects),
        .energies = std::move(energies),
        .reference = reference,
        .width = width,
        .height = height,
    };
}

std::expected<LoadedStack, Error> load_folder(const fs::path& folder, const ProgressFn& progress,
                                              LoadTiming& timing) {
    const auto t_headers = Clock::now();
    auto paths = tiff_files(folder);
    if (!paths) {
        return std::unexpected(std::move(paths.error()));
    }
    if (paths->size() < 2) {
        return std::unexpected(Error(fmt::format("{} holds {} TIFF file(s); a stack needs at least two.",
                                                 display(folder), paths->size())));
    }
    // The whole load, its decode threads included, works in one arena of the
    // pool, with a slot of its own for each of its threads. The pool hands
    // its threads to arenas as each asks for more or fewer, and requests of
    // several arenas can cross on their way to it: the pool then counts more
    // threads wanted than it has, and starts one. A thread started then may
    // fail (no address space left for its stack), which ends the process.
    // One arena's requests reach the pool in order.
    const std::uint64_t most_threads = decode_worker_count(paths->size());
    const int workers = std::max(tbb::this_task_arena::max_concurrency(), 1) - 1;
    tbb::task_arena arena(workers + 1 + static_cast<int>(most_threads), 1 + static_cast<unsigned>(most_threads));
    return arena.execute([&] { return load_listed(folder, *paths, progress, timing, t_headers, arena); });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> LoadedStack::icc_profile() const {
    if (frames.empty()) {
        return std::nullopt;
    }
    const auto profile = io::SourceMetadata(frames.front().header.directories.main).icc_profile();
    if (!profile) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(profile->begin(), profile->end());
}

const Frame& LoadedStack::metadata_frame() const {
    QUOREL_ASSERT(!frames.empty(), "a stack has frames");
    return frames.back();
}

std::string LoadedStack::alignment_text() const {
    double max = 0.0;
    double min = std::numeric_limits<double>::infinity();
    for (const auto& t : alignment.transforms) {
        const double s = t.scale();
        if (std::isnan(s)) {
            continue;
        }
        max = std::max(max, s);
        min = std::min(min, s);
    }
    const double breathing = min > 0.0 ? (max / min - 1.0) * 100.0 : 0.0;
    return fmt::format("Aligned: {:.1f} % focus breathing; output framed like frame {}.", breathing,
                       reference + 1);
}

std::optional<std::string> LoadedStack::defects_text() const {
    const std::size_t m = defects.most_in_a_frame();
    if (m == 0) {
        return std::nullopt;
    }
    return fmt::format("Repairing up to {} hot or dead sensor pixels per frame.", m);
}

std::string progress_text(const LoadProgress& progress) {
    struct Text {
        std::string operator()(const Loading& l) const {
            return fmt::format("Loading frame {} of {}\u2026", l.done, l.total);
        }
        std::string operator()(const Aligning&) const { return "Aligning frames\u2026"; }
        std::string operator()(const Mapping&) const { return "Mapping depth\u2026"; }
    };
    return std::visit(Text{}, progress);
}

std::expected<void, Error> check_consistency(std::span<const Frame> frames) {
    if (frames.empty()) {
        return {};
    }
    const Frame& first = frames.front();
    for (const Frame& f : frames.subspan(1)) {
        if (f.header.width != first.header.width || f.header.height != first.header.height) {
            return std::unexpected(Error(fmt::format(
                "{} is {}x{} but {} is {}x{}; all frames must have the same size.", file_name(f.path),
                f.header.width, f.header.height, file_name(first.path), first.header.width,
                first.header.height)));
        }
        if (f.header.metadata.icc_hash != first.header.metadata.icc_hash) {
            return std::unexpected(Error(fmt::format(
                "{} and {} use different colour profiles; export all frames with the same one.",
                file_name(f.path), file_name(first.path))));
        }
    }
    return {};
}

bool near_first(std::span<const std::optional<double>> distances) {
    std::optional<double> first;
    std::optional<double> last;
    for (const auto& d : distances) {
        if (!d || !(*d > 0.0)) {
            continue;
        }
        if (!first) {
            first = *d;
        } else {
            last = *d;
        }
    }
    if (!first || !last) {
        return true;
    }
    return *last >= *first;
}

std::vector<DecodeResult> decode_frames(std::span<const Frame> frames, DecodeCounters& counters,
                                        const ProgressFn& progress, const LumaSink& decoded) {
    const std::size_t n = frames.size();
    std::vector<DecodeResult> out;
    // The last frame's samples, decoded over by the next: frames of a stack
    // share one size, so after the first the buffer is neither cleared nor
    // faulted in again.
    std::vector<std::uint16_t> storage;
    for (;;) {
        const std::size_t k = counters.next.fetch_add(1);
        if (k >= n) {
            return out;
        }
        std::expected<Decoded, Error> value = std::unexpected(Error("not decoded"));
        try {
            auto image = io::read_rgb16(frames[k].path.string(), std::move(storage));
            // The file is read again here, long after its header: one written
            // since (sync software still at work) may have another size, which
            // the reductions and the analysis must never see.
            const io::FrameHeader& stack_size = frames.front().header;
            if (image && (image->width() != stack_size.width || image->height() != stack_size.height)) {
                value = std::unexpected(Error(fmt::format(
                    "decoded as {}x{} pixels, but the stack's frames are {}x{}", image->width(),
                    image->height(), stack_size.width, stack_size.height)));
            } else if (image) {
                // Three independent reductions of one image, run side by side
                // so that none waits at the end of another's parallel loop.
                Decoded reduced;
                tbb::parallel_invoke(
                    [&] { reduced.proxy = render::make_proxy(*image, kProxySide); },
                    [&] { reduced.luma = align::luminance(*image, kAnalysisSide); },
                    [&] { reduced.energy = depth::focus_energy(*image, kAnalysisSide); });
                value = std::move(reduced);
                storage = std::move(*image).into_samples();
            } else {
                value = std::unexpected(from_io(image.error()));
            }
        } catch (...) {
            // A fault in one frame fails the load like a broken file, rather
            // than ending the thread and leaving the load without an answer.
            value = std::unexpected(fault_error(std::current_exception()));
        }
        if (!value) {
            value.error().context(file_name(frames[k].path));
            out.push_back(DecodeResult{k, std::move(value)});
            counters.next.store(n);
            return out;
        }
        {
            const std::lock_guard lock(counters.report);
            const std::size_t done = counters.decoded.fetch_add(1) + 1;
            progress(Loading{done, n});
        }
        if (decoded) {
            decoded(k, value->luma);
        }
        out.push_back(DecodeResult{k, std::move(value)});
    }
}

float guide(const align::LumaImage& luma, const render::FrameMapping& mapping, double x, double y) {
    const core::Vec2 p = mapping.similarity().apply(x, y);
    const double w = luma.width;
    const double h = luma.height;
    const double s = std::max(w, h) / 2.0;
    const auto pixel = [](double v, std::uint32_t size) {
        // Written so that a NaN lands on 0; huge values saturate before the cap.
        const double clamped = v > 0.0 ? std::min(v, 4294967295.0) : 0.0;
        return std::min(static_cast<std::uint32_t>(clamped), size - 1);
    };
    const std::uint32_t px = pixel(w / 2.0 + p.x * s, luma.width);
    const std::uint32_t py = pixel(h / 2.0 + p.y * s, luma.height);
    const float sample = luma.data[std::size_t{py} * luma.width + px];
    return sample / 65535.0f * mapping.gain;
}

Error from_io(const io::IoError& e) {
    std::vector<std::string> chain{e.message()};
    // A library's error is both the cause and the end of the message; the
    // whole chain says it once.
    if (auto cause = e.cause(); cause && !e.message().ends_with(*cause)) {
        chain.push_back(std::move(*cause));
    }
    return Error::from_chain(std::move(chain));
}

namespace stack {

std::expected<LoadedStack, Error> load(const fs::path& folder, const ProgressFn& progress,
                                       LoadTiming* timing) {
    LoadTiming local;
    try {
        return load_folder(folder, progress, timing != nullptr ? *timing : local);
    } catch (...) {
        return std::unexpected(fault_error(std::current_exception()));
    }
}

}  // namespace stack

}  // namespace quorel::app
