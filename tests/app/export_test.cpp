/*
 * Tests TIFF export from a loaded stack. It checks that export reads only the frames the edit's
 * plane needs, reports progress per frame, and fails with a readable text when a frame changed or
 * the target cannot be written, leaving no partial file. Two tests run export_child as a separate
 * process, one killed as soon as its partial file appears and one under a file-size limit. Both
 * check that an older file at the target survives. Each test writes small fixture stacks into
 * fresh temporary folders.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/edit.hpp"
#include "app/export.hpp"
#include "app/stack.hpp"
#include "app/text.hpp"
#include "io/read.hpp"
#include "io/write.hpp"
#include "stack_fixture.hpp"
#include "support/temp_dir.hpp"

// The process environment, passed to posix_spawn so the child inherits it.
extern char** environ;

using namespace quorel;
using namespace quorel::app;
using quorel::fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// Uses EXPECT because gtest's ASSERT only works in functions returning void. On failure it returns
// an empty LoadedStack, so the calling test fails on later checks.
LoadedStack load_ok(const fs::path& folder) {
    auto s = stack::load(folder, [](const LoadProgress&) {});
    EXPECT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    return s ? std::move(*s) : LoadedStack{};
}

// An edit whose plane runs from frame position ≈3.22 at the left edge to ≈5.68
// at the right, with no band: frames 3 to 6 are needed.
Edit tilted(const LoadedStack& s) {
    Edit e = Edit::make(s);
    e.plane.base = 4.45;
    e.plane.slope_x = 1.25;
    return e;
}

// Whatever the folder holds besides `target`: an export's partial file.
std::optional<fs::path> partial_beside(const fs::path& target) {
    // Returns the first entry other than the target. Callers that may face several leftovers loop
    // until none is found.
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        if (e.path() != target) {
            return e.path();
        }
    }
    return std::nullopt;
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Export, ReadsOnlyTheNeededFramesAndReportsEach) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 8);
    const LoadedStack s = load_ok(dir.path());
    // Frames outside 3 … 6 become unreadable: the export must not touch them.
    for (const char* name : {"frame_00.tif", "frame_01.tif", "frame_02.tif", "frame_07.tif"}) {
        fixtures::write_bytes(dir.path() / name, "broken");
    }
    const TempDir out;
    std::vector<std::string> statuses;
    exporting::ExportTiming timing;
    const auto done = exporting::export_tiff(tilted(s), s, out.path() / "tree_quorel.tif",
                                             [&](const std::string& t) { statuses.push_back(t); }, &timing);
    ASSERT_TRUE(done.has_value()) << fmt::format("{:#}", done.error());
    EXPECT_EQ(timing.frames, 4u);
    // Three frame lines, then the write line, for the four frames counted in timing.frames.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Exporting: frame 1 of 4\u2026", "Exporting: frame 2 of 4\u2026",
                                                  "Exporting: frame 3 of 4\u2026", "Writing the TIFF\u2026"}));
    const auto header = io::read_header((out.path() / "tree_quorel.tif").string());
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(header->width, 64u);
    EXPECT_EQ(header->height, 48u);
    EXPECT_EQ(header->bits_per_sample, 16);
    // The written file is marked as a result of this program; the reload test below depends on
    // that mark.
    EXPECT_TRUE(header->metadata.is_quorel_result());
}

TEST(Export, FailuresEndTheExportWithTheirTexts) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 8);
    const LoadedStack s = load_ok(dir.path());
    const TempDir out;
    const fs::path target = out.path() / "x.tif";
    struct Row {
        std::string name;
        std::function<void()> damage;
        fs::path target;
        std::string expected_prefix;
    };
    const std::vector<Row> rows{
        {"resized", [&] { fixtures::write_frame(dir.path() / "frame_04.tif", fixtures::textured(60, 48)); },
         target, "frame_04.tif changed size since the stack was loaded"},
        {"unreadable", [&] { fixtures::write_bytes(dir.path() / "frame_04.tif", "II*\0abc"); }, target,
         "frame_04.tif: not a valid TIFF file: file is too short"},
        // Swapped in after the load: refused as the loader refuses it, before
        // any of its strips is decoded.
        {"BigTIFF",
         [&] {
             fixture::Options big;
             big.bigtiff = true;
             fixtures::write_frame(dir.path() / "frame_04.tif", fixtures::textured(64, 48), big);
         },
         target, "frame_04.tif: unsupported TIFF: BigTIFF files are not supported yet"},
        {"no folder", [] {}, out.path() / "missing" / "x.tif",
         fmt::format("writing {}: No such file or directory", (out.path() / "missing" / "x.tif").string())},
    };
    // Each row first restores a good frame_04, so damage from the previous row does not carry
    // over.
    for (const Row& r : rows) {
        fixtures::write_frame(dir.path() / "frame_04.tif", fixtures::textured(64, 48, 4));
        r.damage();
        std::vector<std::string> statuses;
        const auto done = exporting::export_tiff(tilted(s), s, r.target,
                                                 [&](const std::string& t) { statuses.push_back(t); });
        ASSERT_FALSE(done.has_value()) << r.name;
        const std::string text = fmt::format("{:#}", done.error());
        // rfind at position 0 only tests whether the text starts with the prefix, leaving room for
        // further context after it.
        EXPECT_EQ(text.rfind(r.expected_prefix, 0), 0u) << r.name << ": " << text;
        EXPECT_FALSE(fs::exists(r.target)) << r.name;
        // out holds nothing but the target, so an empty folder shows no partial file was left. For
        // "no folder" the target's parent never exists.
        EXPECT_TRUE(fs::is_empty(out.path())) << r.name << ": no partial file is left";
        // Status lines are compared only for the rows whose damage is in frame 4.
        if (r.name != "no folder") {
            // Frame 3 was added before frame 4 failed; nothing after it was reported.
            EXPECT_EQ(statuses, (std::vector<std::string>{"Exporting: frame 1 of 4\u2026"})) << r.name;
        }
    }
}

// A fault that escapes the export's own steps on its thread (here in
// reporting its first frame) fails the export with an error, and no file is
// left behind.
TEST(Export, AFaultOnItsThreadFailsTheExport) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 8);
    const LoadedStack s = load_ok(dir.path());
    const TempDir out;
    for (const fixtures::ThrownFault& fault : fixtures::thrown_faults) {
        // Each fault in fixtures::thrown_faults carries the error text it must produce. The status
        // callback raises it at the first progress report.
        const auto done = exporting::export_tiff(tilted(s), s, out.path() / "x.tif",
                                                 [&](const std::string&) { fault.raise(); });
        ASSERT_FALSE(done.has_value()) << fault.error;
        EXPECT_EQ(fmt::format("{:#}", done.error()), fault.error);
        EXPECT_TRUE(fs::is_empty(out.path())) << fault.error;
    }
}

TEST(Export, AnEarlierExportInTheFolderIsSetAsideOnReload) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 3);
    // Giving the last frame its own camera model shows which frame's metadata the export copies:
    // the written file must carry that model.
    fixture::Options last;
    last.model = "Last frame's camera";
    fixtures::write_frame(dir.path() / "frame_03.tif", fixtures::textured(64, 48, 3), last);
    const LoadedStack s = load_ok(dir.path());
    // The export goes into the stack's own folder as the folder name plus "_quorel.tif", where the
    // next load will meet it.
    const auto done = exporting::export_tiff(Edit::make(s), s, dir.path() / (file_name(dir.path()) + "_quorel.tif"),
                                             [](const std::string&) {});
    ASSERT_TRUE(done.has_value()) << fmt::format("{:#}", done.error());
    const auto written = io::read_header((dir.path() / (file_name(dir.path()) + "_quorel.tif")).string());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->metadata.model, "Last frame's camera");

    const LoadedStack again = load_ok(dir.path());
    // After the reload there are still four frames and none is marked as a result, so the export
    // was not taken in as a fifth frame.
    EXPECT_EQ(again.frames.size(), 4u);
    for (const Frame& f : again.frames) {
        EXPECT_FALSE(f.header.metadata.is_quorel_result()) << file_name(f.path);
    }
}

// A child process exports a large composite and is killed the moment its
// partial file appears; the old target must survive. A run where the kill came
// only after the rename proves nothing and is repeated.
TEST(Export, AKilledExportLeavesTheOldTargetIntact) {
    const TempDir dir;
    // Two 4000 × 400 frames make the write long enough that the partial file can be seen before it
    // is renamed.
    fixtures::write_frame(dir.path() / "a.tif", fixtures::textured(4000, 400, 0));
    fixtures::write_frame(dir.path() / "b.tif", fixtures::textured(4000, 400, 1));
    const TempDir out;
    const fs::path target = out.path() / "result.tif";
    const std::string old_content = "the previous export";

    bool caught = false;
    // At most eight attempts; one run killed while its partial file still exists is enough.
    for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
        // Each attempt restores the old content and removes partial files left by earlier killed
        // runs.
        fixtures::write_bytes(target, old_content);
        while (const auto left = partial_beside(target)) {
            fs::remove(*left);
        }
        const std::string folder_arg = dir.path().string();
        const std::string target_arg = target.string();
        char* argv[] = {const_cast<char*>(QUOREL_EXPORT_CHILD), const_cast<char*>(folder_arg.c_str()),
                        const_cast<char*>(target_arg.c_str()), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, QUOREL_EXPORT_CHILD, nullptr, nullptr, argv, environ), 0);
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 100 µs for up to 60 s. It kills the child the moment a partial file appears,
        // or records that the child exited first.
        while (std::chrono::steady_clock::now() < deadline) {
            if (partial_beside(target)) {
                ::kill(child, SIGKILL);
                break;
            }
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!exited) {
            // Reaps the killed child, or waits for one still running at the deadline.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        // A normal exit means the kill came too late. The export must still have succeeded, and
        // the run is repeated.
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's export failed";
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        // If no partial file remains, the kill followed the rename and the run proves nothing.
        if (!partial_beside(target)) {
            continue;
        }
        caught = true;
        EXPECT_EQ(read_all(target), old_content);
    }
    EXPECT_TRUE(caught) << "no run was killed while its partial file existed";
}

// Under a file-size limit the write fails instead of the process ending by
// the signal: the export reports the error, removes its partial file and
// leaves the old target as it was.
TEST(Export, AFileSizeLimitFailsTheExportAndLeavesTheOldTarget) {
    const TempDir dir;
    fixtures::write_stack(dir.path(), 3);
    const TempDir out;
    const fs::path target = out.path() / "result.tif";
    const std::string old_content = "the previous export";
    fixtures::write_bytes(target, old_content);

    const std::string folder_arg = dir.path().string();
    const std::string target_arg = target.string();
    char* argv[] = {const_cast<char*>(QUOREL_EXPORT_CHILD), const_cast<char*>(folder_arg.c_str()),
                    const_cast<char*>(target_arg.c_str()), nullptr};
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    // In the forked child, stderr goes to the pipe and the size limit is set before exec. If
    // either step fails, exit code 127 reports it.
    if (child == 0) {
        // Well below the export's size, well above the old target's.
        const rlimit limit{4096, RLIM_INFINITY};
        if (::dup2(errors[1], STDERR_FILENO) >= 0 && ::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            ::execv(argv[0], argv);
        }
        ::_exit(127);
    }
    ::close(errors[1]);
    // The parent has closed its write end, so the read loop below reaches end of file once the
    // child exits.
    std::string said;
    char buffer[512];
    // Reads everything the child writes before waiting for it, so a full pipe cannot stall the
    // child.
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errors[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Exit code 1 is export_child's failure code. The message is the write error for the target
    // with the system text for EFBIG.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, fmt::format("writing {}: {}\n", target.string(), std::strerror(EFBIG)));
    EXPECT_EQ(read_all(target), old_content);
    EXPECT_FALSE(partial_beside(target).has_value());
}
