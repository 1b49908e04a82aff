// quorel_pipeline FOLDER [options]: runs the application's own code paths on a
// folder — the load, a series of previews for moving planes, an export — and
// prints one JSON object with the time of every phase.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/folder.hpp"
#include "app/process.hpp"
#include "app/stack.hpp"
#include "app/text.hpp"
#include "images.hpp"
#include "truth.hpp"
#include "io/read.hpp"
#include "render/overlay.hpp"
#include "render/preview.hpp"

namespace {

using namespace quorel;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string folder;
    std::optional<double> focus;  // fractional frame index
    double tilt = 0.0;
    double swing = 0.0;
    std::optional<core::Vec2> pivot;  // normalised
    std::vector<core::Vec2> points;   // fractions of the image
    double band = 0.0;
    bool outlines = true;
    std::uint32_t overlay = 0;
    float sensitivity = 0.5f;
    std::uint32_t previews = 20;
    std::string export_path;
    std::string depth_out;
    std::string preview_out;
    std::string truth;  // a make_stack output folder
    bool decode_only = false;
};

const char* const kUsage =
    "usage: quorel_pipeline FOLDER [--focus F] [--tilt T] [--swing S] [--pivot X,Y]\n"
    "       [--points \"u,v;u,v\"] [--band B] [--outlines on|off] [--overlay 0|1|2]\n"
    "       [--sensitivity S] [--previews N] [--export OUT.tif] [--depth-out PREFIX]\n"
    "       [--preview-out FILE.png] [--truth FOLDER] [--decode-only]\n";

// A command line that cannot be run as given: the message and the usage.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "quorel_pipeline: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// A run that went wrong on the way (a file that cannot be read or written):
// the message alone, since the command line was sound.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "quorel_pipeline: %s\n", message.c_str());
    std::exit(1);
}

// A fault on a thread of the run (a failed allocation, most likely): its
// error, written without building a text, for which there may be no memory.
[[noreturn]] void stop_by_fault(const std::exception_ptr& fault) {
    const app::Error error = app::fault_error(fault);
    std::fputs("quorel_pipeline: ", stderr);
    const char* separator = "";
    for (const std::string& line : error.lines()) {
        std::fputs(separator, stderr);
        std::fputs(line.c_str(), stderr);
        separator = ": ";
    }
    std::fputc('\n', stderr);
    std::exit(1);
}

// The report is the run's result: one that does not reach the standard
// output (a full disk, the file-size limit, a closed pipe) fails the run.
void print_report(const std::string& json) {
    errno = 0;
    const bool written = std::fputs(json.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF &&
                         std::fflush(stdout) == 0;
    if (!written) {
        stop(pipeline::write_error("the report to the standard output", errno));
    }
}

double number(std::string_view text, std::string_view option) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) {
        fail(fmt::format("{} needs a number, got \"{}\"", option, text));
    }
    return v;
}

core::Vec2 pair(std::string_view text, std::string_view option) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        fail(fmt::format("{} needs X,Y, got \"{}\"", option, text));
    }
    return {number(text.substr(0, comma), option), number(text.substr(comma + 1), option)};
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string_view a = args[k];
        const auto value = [&]() -> std::string_view {
            if (k + 1 >= args.size()) {
                fail(fmt::format("{} needs a value", a));
            }
            return args[++k];
        };
        if (a == "--focus") {
            o.focus = number(value(), a);
        } else if (a == "--tilt") {
            o.tilt = number(value(), a);
        } else if (a == "--swing") {
            o.swing = number(value(), a);
        } else if (a == "--pivot") {
            o.pivot = pair(value(), a);
        } else if (a == "--points") {
            std::string_view list = value();
            while (!list.empty()) {
                const auto semi = list.find(';');
                o.points.push_back(pair(list.substr(0, semi), a));
                list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
            }
        } else if (a == "--band") {
            o.band = number(value(), a);
        } else if (a == "--outlines") {
            const std::string_view v = value();
            if (v != "on" && v != "off") {
                fail("--outlines takes on or off");
            }
            o.outlines = v == "on";
        } else if (a == "--overlay") {
            o.overlay = static_cast<std::uint32_t>(number(value(), a));
        } else if (a == "--sensitivity") {
            o.sensitivity = static_cast<float>(number(value(), a));
        } else if (a == "--previews") {
            o.previews = static_cast<std::uint32_t>(number(value(), a));
        } else if (a == "--export") {
            o.export_path = value();
        } else if (a == "--depth-out") {
            o.depth_out = value();
        } else if (a == "--preview-out") {
            o.preview_out = value();
        } else if (a == "--truth") {
            o.truth = value();
        } else if (a == "--decode-only") {
            o.decode_only = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (!a.starts_with("--") && o.folder.empty()) {
            o.folder = a;
        } else {
            fail(fmt::format("unknown argument \"{}\"", a));
        }
    }
    if (o.folder.empty()) {
        fail("no folder given");
    }
    return o;
}

double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Starts the process's peak resident set afresh from its current size, so a
// later phase's peak can be told from the load's; false where the kernel
// does not offer it.
bool reset_peak_rss() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

// The peak resident set since the last reset (VmHWM), in MiB; -1 when unknown.
double peak_rss_since_reset_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1.0;
    }
    char line[256];
    double kib = -1.0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kib < 0.0 ? -1.0 : kib / 1024.0;
}

// Only the decoding that a load does, on as many threads, claiming frames the
// same way and decoding each over the thread's last frame, every frame on the
// whole worker pool: the floor that the load's overhead is measured against.
int decode_only(const Options& o) {
    const auto start = Clock::now();
    const auto files = app::tiff_files(o.folder);
    if (!files) {
        stop(fmt::format("{:#}", files.error()));
    }
    const std::uint64_t threads = app::decode_worker_count(files->size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // A fault stops the other threads and ends the run once they are joined.
    std::vector<std::exception_ptr> faults(threads);
    // A thread that cannot be started stops the run once the started ones
    // have decoded every frame.
    try {
        std::vector<std::jthread> workers;
        for (std::uint64_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    std::vector<std::uint16_t> storage;
                    for (std::size_t k; (k = next.fetch_add(1)) < files->size();) {
                        auto image = io::read_rgb16((*files)[k].string(), std::move(storage));
                        if (!image) {
                            failed = true;
                            continue;
                        }
                        storage = std::move(*image).into_samples();
                    }
                } catch (...) {
                    faults[t] = std::current_exception();
                    next = files->size();
                }
            });
        }
    } catch (const std::system_error& e) {
        stop(fmt::format("cannot start a decode thread: {}", e.code().message()));
    }
    for (const std::exception_ptr& fault : faults) {
        if (fault) {
            stop_by_fault(fault);
        }
    }
    const double total = seconds(Clock::now() - start);
    print_report(fmt::format(R"({{"mode": "decode-only", "frames": {}, "decode_threads": {}, )"
                             R"("decode_s": {:.3f}, "failed": {}, "peak_rss_mib": {:.1f}}})",
                             files->size(), threads, total, failed.load(), peak_rss_mib()));
    return failed ? 1 : 0;
}

app::Edit make_edit(const Options& o, const app::LoadedStack& s) {
    app::Edit e = app::Edit::make(s);
    e.sharp_outlines = o.outlines;
    e.band = o.band;
    if (o.pivot) {
        e.plane.centre_x = o.pivot->x;
        e.plane.centre_y = o.pivot->y;
    }
    if (o.focus) {
        const double last = static_cast<double>(s.frames.size() - 1);
        e.plane.base = s.focus.position_at(std::clamp(*o.focus, 0.0, last));
    }
    e.plane.slope_y = o.tilt;
    e.plane.slope_x = o.swing;
    const double W = s.width;
    const double H = s.height;
    const double h = std::max(W, H) / 2.0;
    for (const core::Vec2& f : o.points) {
        e.points.push_back({(f.x * W - W / 2.0) / h, (f.y * H - H / 2.0) / h});
    }
    if (!e.points.empty()) {
        e.fit_points(s);
    }
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    app::prepare_process(app::job_threads());
    // A closed pipe as the standard output then fails the report's write with
    // "Broken pipe", reported like any failed write, instead of ending the run
    // by a signal without a word.
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    if (o.decode_only) {
        return decode_only(o);
    }

    app::LoadTiming load_timing;
    const auto load_start = Clock::now();
    auto loaded = app::stack::load(o.folder, [](const app::LoadProgress&) {}, &load_timing);
    const double load_s = seconds(Clock::now() - load_start);
    if (!loaded) {
        stop(fmt::format("Could not open the stack: {:#}", loaded.error()));
    }
    const double load_rss = peak_rss_mib();
    const app::LoadedStack& s = *loaded;
    const std::size_t n = s.frames.size();
    const app::Edit edit = make_edit(o, s);

    if (!o.depth_out.empty()) {
        const core::DepthMap& f = s.depth.favoured;
        for (const auto& [suffix, values] :
             {std::pair{"_favoured.tif", &f.index}, std::pair{"_plain.tif", &s.depth.plain.index},
              std::pair{"_confidence.tif", &f.confidence}}) {
            const std::string error = pipeline::write_float_tiff(o.depth_out + suffix, *values, f.width, f.height);
            if (!error.empty()) {
                stop(error);
            }
        }
    }

    // Moving planes: the base sweeps the stack from the first frame to the last.
    std::vector<double> preview_s;
    for (std::uint32_t i = 0; i < o.previews; ++i) {
        app::Edit moved = edit;
        const double t = o.previews > 1 ? static_cast<double>(i) / (o.previews - 1) : 0.5;
        moved.plane.base = s.focus.position_at(t * static_cast<double>(n - 1));
        const render::SelectionParams params = app::selection(moved, s);
        const auto t0 = Clock::now();
        render::PreviewImage image = render::render_preview(s.proxies, s.mappings, params);
        render::apply_overlay(image, o.overlay, o.sensitivity, params);
        preview_s.push_back(seconds(Clock::now() - t0));
    }
    std::ranges::sort(preview_s);
    const double preview_median = preview_s.empty() ? 0.0 : preview_s[preview_s.size() / 2];
    const double preview_max = preview_s.empty() ? 0.0 : preview_s.back();

    if (!o.preview_out.empty()) {
        const render::SelectionParams params = app::selection(edit, s);
        render::PreviewImage image = render::render_preview(s.proxies, s.mappings, params);
        render::apply_overlay(image, o.overlay, o.sensitivity, params);
        const std::string error = pipeline::write_png(o.preview_out, image);
        if (!error.empty()) {
            stop(error);
        }
    }

    app::exporting::ExportTiming export_timing;
    double export_s = 0.0;
    double export_rss = -1.0;
    double export_start_rss = -1.0;
    // The reset below starts the peak afresh; what came before is kept here.
    const double before_export_rss = peak_rss_mib();
    if (!o.export_path.empty()) {
        const bool reset = reset_peak_rss();
        export_start_rss = reset ? peak_rss_since_reset_mib() : -1.0;
        const auto t0 = Clock::now();
        const auto done = app::exporting::export_tiff(edit, s, o.export_path, [](const std::string&) {},
                                                      &export_timing);
        export_s = seconds(Clock::now() - t0);
        export_rss = reset ? peak_rss_since_reset_mib() : -1.0;
        if (!done) {
            stop(fmt::format("Export failed: {:#}", done.error()));
        }
    }

    std::string truth;
    if (!o.truth.empty()) {
        truth = pipeline::truth_figures(o.truth, s, o.export_path);
        if (truth.starts_with("error: ")) {
            stop(truth.substr(7));
        }
        truth = ", \"truth\": " + truth;
    }

    print_report(
        fmt::format(
            R"({{"frames": {}, "width": {}, "height": {}, "bits": {}, "decode_threads": {}, "reference": {}, )"
            R"("breathing_percent": {:.3f}, "largest_defect_list": {}, "load_s": {:.3f}, "headers_s": {:.3f}, )"
            R"("decode_s": {:.3f}, "align_s": {:.3f}, "defects_s": {:.3f}, "depth_s": {:.3f}, )"
            R"("previews": {}, "preview_median_s": {:.4f}, "preview_max_s": {:.4f}, "export_frames": {}, )"
            R"("export_decode_s": {:.3f}, "accumulate_s": {:.3f}, "write_s": {:.3f}, "export_s": {:.3f}, )"
            R"("load_peak_rss_mib": {:.1f}, "export_start_rss_mib": {:.1f}, "export_peak_rss_mib": {:.1f}, )"
            R"("peak_rss_mib": {:.1f}{}}})",
            n, s.width, s.height, s.frames[0].header.bits_per_sample, load_timing.decode_threads, s.reference,
            s.alignment.breathing() * 100.0, s.defects.most_in_a_frame(), load_s, seconds(load_timing.headers),
            seconds(load_timing.decode), seconds(load_timing.align), seconds(load_timing.defects),
            seconds(load_timing.depth), preview_s.size(), preview_median, preview_max, export_timing.frames,
            seconds(export_timing.decode), seconds(export_timing.accumulate), seconds(export_timing.write), export_s,
            load_rss, export_start_rss, export_rss, std::max(before_export_rss, peak_rss_mib()), truth));
    return 0;
}
