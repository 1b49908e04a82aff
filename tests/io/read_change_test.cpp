// A frame saved over while it is read, the save made at a chosen read of the
// file's bytes, at every read in turn: each pixel read gives one file's pixels
// whole or says that the file changed, and a header read that fails says so.
// A test program of its own, since it takes the C library's pread's place for
// every read the process makes.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace {

std::atomic<long> reads{0};
std::atomic<long> change_at{-1};  // the read, counted from 0, before which `change` runs; -1: none
std::function<void()> change;

using Pread = ssize_t (*)(int, void*, size_t, off_t);

ssize_t read_after_change(Pread real, int fd, void* out, size_t size, off_t offset) {
    if (reads.fetch_add(1) == change_at.load()) {
        change();
    }
    return real(fd, out, size, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* out, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread"));
    return read_after_change(real, fd, out, size, offset);
}

extern "C" ssize_t pread64(int fd, void* out, size_t size, off_t offset) {
    static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread64"));
    return read_after_change(real, fd, out, size, offset);
}

namespace quorel::io {
namespace {

using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// A 64 × 48 frame whose every row's first sample is `mark`.
fixture::Pixels frame_marked(std::uint16_t mark) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    fixture::Pixels p{kWidth, kHeight, 3, std::vector<std::uint16_t>(std::size_t{kWidth} * kHeight * 3)};
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        p.samples[i] = static_cast<std::uint16_t>(i % (kWidth * 3) == 0 ? mark : (i * 40503u) >> 3);
    }
    return p;
}

// Writes `bytes` over the file in place, in one write, and stamps it a second
// after its last change: the check is tested, not the kernel's clock, which
// before Linux 6.13 may give a write the stamp of the change before it.
void write_in_place(const std::string& path, const Bytes& bytes, bool truncate) {
    struct stat before {};
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &before), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (truncate) {
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    }
    const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ASSERT_EQ(::close(fd), 0);
}

struct Save {
    const char* name;
    const char* before;  // the file the read begins on
    std::function<void()> save;
    bool in_place;  // the read's own file changed; else another took its name
};

// Runs `read` on frame.tif once undisturbed, then once for each of its reads
// of the file's bytes with each save made just before that read, handing
// `check` the save, the read's number and the result.
template <class Read, class Check>
void save_at_each_read(const Read& read, const Check& check) {
    ScratchDir dir;
    fixture::Options deflate;
    deflate.compression = fixture::Compression::Deflate;
    deflate.predictor = true;
    deflate.rows_per_strip = 2;  // ranges of strips, each on a handle of its own
    fixture::Options raw;
    raw.rows_per_strip = 2;
    ASSERT_TRUE(fixture::write(dir.file("a.tif"), frame_marked(1000), deflate).has_value());
    ASSERT_TRUE(fixture::write(dir.file("a-raw.tif"), frame_marked(1000), raw).has_value());
    ASSERT_TRUE(fixture::write(dir.file("b.tif"), frame_marked(2000), deflate).has_value());
    ASSERT_TRUE(fixture::write(dir.file("b-raw.tif"), frame_marked(2000), raw).has_value());
    const Bytes b_deflate = testing::read_bytes(dir.file("b.tif"));
    const Bytes b_raw = testing::read_bytes(dir.file("b-raw.tif"));
    const std::string frame = dir.file("frame.tif");
    // A save of another layout, or one cut short, makes a read fail at any of
    // its steps. A file renamed over the frame leaves the read its own file
    // whole, but changes its times as it unlinks it.
    const Save saves[] = {
        {"written over in place, one layout", "a.tif", [&] { write_in_place(frame, b_deflate, false); }, true},
        {"written over in place, another layout", "a-raw.tif", [&] { write_in_place(frame, b_deflate, true); },
         true},
        {"written over in place, uncompressed", "a-raw.tif", [&] { write_in_place(frame, b_raw, false); }, true},
        {"cut short", "a.tif",
         [&] { write_in_place(frame, Bytes(b_deflate.begin(), b_deflate.begin() + 600), true); }, true},
        {"renamed over", "a.tif",
         [&] {
             std::filesystem::copy_file(dir.file("b.tif"), dir.file("staged.tif"));
             ASSERT_EQ(std::rename(dir.file("staged.tif").c_str(), frame.c_str()), 0);
         },
         false},
    };
    for (const Save& s : saves) {
        std::filesystem::copy_file(dir.file(s.before), frame, std::filesystem::copy_options::overwrite_existing);
        reads = 0;
        ASSERT_TRUE(read(frame).has_value()) << s.name;
        const long undisturbed = reads.load();
        ASSERT_GT(undisturbed, 0) << s.name << ": the reads do not go through pread";
        change = s.save;
        for (long k = 0; k < undisturbed; ++k) {
            std::filesystem::copy_file(dir.file(s.before), frame, std::filesystem::copy_options::overwrite_existing);
            reads = 0;
            change_at = k;
            const auto result = read(frame);
            change_at = -1;
            check(s, k, result);
        }
    }
}

constexpr const char* kChanged = "TIFF decoding failed: the file changed while it was decoded";

// Whatever failed, the directory's read, a range handle's or a strip's, the
// change is the reason.
TEST(ReadRgb16, AFrameSavedOverAtAnyReadComesBackWholeFromOneFileOrSaysItChanged) {
    const std::vector<std::uint16_t> a = frame_marked(1000).samples;
    save_at_each_read([](const std::string& path) { return read_rgb16(path); },
                      [&](const Save& s, long k, const std::expected<core::RgbImage16, IoError>& image) {
                          if (image.has_value()) {
                              EXPECT_FALSE(s.in_place) << s.name << ", saved at read " << k << ": decoded";
                              EXPECT_EQ(image->data(), a) << s.name << ", saved at read " << k;
                          } else {
                              EXPECT_EQ(image.error().message(), kChanged) << s.name << ", saved at read " << k;
                          }
                      });
}

// A header read whole before the save, or after it, passes; one that fails
// fails for the change.
TEST(ReadHeader, AFrameSavedOverAtAnyReadFailsOnlyForTheChange) {
    save_at_each_read([](const std::string& path) { return read_header(path); },
                      [](const Save& s, long k, const std::expected<FrameHeader, IoError>& header) {
                          if (!header.has_value()) {
                              EXPECT_EQ(header.error().message(), kChanged) << s.name << ", saved at read " << k;
                          }
                      });
}

}  // namespace
}  // namespace quorel::io
