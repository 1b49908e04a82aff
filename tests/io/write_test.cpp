#include "io/write.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <tiffio.h>

#include "io/read.hpp"
#include "test_files.hpp"
#include "tools/tiff_fixture/tiff_fixture.hpp"

namespace quorel::io {
namespace {

using testing::names_in;
using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

core::RgbImage16 noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    std::vector<std::uint16_t> s(std::size_t{w} * h * 3);
    std::uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint16_t>(x >> 16);
    }
    return *core::RgbImage16::from_samples(w, h, std::move(s));
}

std::vector<std::uint32_t> numbers(const Directory& d, std::uint16_t tag) {
    const Entry* e = d.find(tag);
    return e != nullptr ? e->as_u32_vec().value_or(std::vector<std::uint32_t>{})
                        : std::vector<std::uint32_t>{};
}

std::vector<std::uint16_t> tags_of(const Directory& d) {
    std::vector<std::uint16_t> out;
    for (const Entry& e : d.entries) {
        out.push_back(e.tag);
    }
    return out;
}

TEST(WriteRgb16, RowsPerStripHoldAtMostOneMebibyteOfRawRows) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t rows;
    };
    const Case cases[] = {
        {6000, 4000, 29}, {1, 1, 1},       {174762, 3, 1}, {174763, 3, 1},
        {100, 10, 10},    {1, 1000000, 174762}, {4294967295u, 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows_per_strip(c.width, c.height), c.rows) << c.width << "x" << c.height;
    }
}

// A link planted where an earlier build put its partial file ("." + the
// target's name + ".quorel-partial") must be neither written through nor
// reused: the file it leads to keeps its bytes.
TEST(WriteRgb16, PartialFileIsNewAndNeverGoesThroughALink) {
    struct Case {
        const char* name;
        bool symbolic;
    };
    for (const Case& c : {Case{"symbolic link", true}, Case{"hard link", false}}) {
        ScratchDir dir;
        const std::string victim = dir.file("victim");
        testing::write_bytes(victim, {'k', 'e', 'e', 'p'});
        const std::string path = dir.file("target.tif");
        const std::string planted = dir.file(".target.tif.quorel-partial");
        if (c.symbolic) {
            std::filesystem::create_symlink(victim, planted);
        } else {
            std::filesystem::create_hard_link(victim, planted);
        }
        const core::RgbImage16 image = noise(7, 5);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
        EXPECT_EQ(testing::read_bytes(victim), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
        EXPECT_TRUE(*read_rgb16(path) == image) << c.name;
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{"victim", "target.tif", ".target.tif.quorel-partial"}))
            << c.name;
    }
}

// The process's umask for one scope; the one before is back at its end, also
// after a failed assertion.
class UmaskScope {
public:
    explicit UmaskScope(::mode_t mask) : before_(::umask(mask)) {}
    ~UmaskScope() { ::umask(before_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    ::mode_t before_;
};

// What the umask leaves of 0666, as for any new file in the folder: neither
// private like a mkstemp file nor wider than the user asked.
TEST(WriteRgb16, ANewTargetGetsWhatANewFileGetsInItsFolder) {
    for (const ::mode_t mask : {::mode_t{022}, ::mode_t{002}, ::mode_t{077}}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        const UmaskScope masked(mask);
        const auto result = write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << mask << ": " << result.error().message();
        EXPECT_EQ(static_cast<::mode_t>(std::filesystem::status(path).permissions()), 0666 & ~mask)
            << "umask " << std::oct << mask;
    }
}

// Runs `body` in a forked child and gives its wait status. Only raw strips may
// be written there: the pool's threads do not survive the fork.
template <class Body>
int in_child(Body body) {
    const ::pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

WriteOptions raw_strips() {
    WriteOptions raw;
    raw.deflate = false;
    return raw;
}

// Without /proc the umask cannot be read without racing other threads; the
// new file then stays private rather than open to a guess.
TEST(WriteRgb16, ANewTargetStaysPrivateWhereTheUmaskCannotBeRead) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hiding /proc from one process needs root";
    }
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    const core::RgbImage16 image = noise(7, 5);
    const int status = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return 1;
        }
        // A umask that would let others read: the file must not take it on a guess.
        ::umask(022);
        return write_rgb16(path, image, std::nullopt, raw_strips()) ? 0 : 2;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(static_cast<::mode_t>(std::filesystem::status(path).permissions()), 0600);
}

// Another user watching the folder may open the partial file the moment it
// appears and read it through that descriptor later: until the file is whole
// it has no group or other bits, whatever mode it ends with. A run killed
// mid-write by the file-size limit leaves it behind as it was then.
TEST(WriteRgb16, APartialFileStaysPrivateUntilItIsWhole) {
    struct Case {
        const char* name;
        std::optional<::mode_t> target;  // the old target's mode, if there is one
    };
    // No umask, so that whatever mode the file is created with shows.
    const UmaskScope masked(0);
    for (const Case& c : {Case{"new target", std::nullopt}, Case{"readable target", 0644}}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        if (c.target) {
            testing::write_bytes(path, {'o', 'l', 'd'});
            std::filesystem::permissions(path, static_cast<std::filesystem::perms>(*c.target));
        }
        const core::RgbImage16 image = noise(600, 400);
        const int status = in_child([&] {
            const ::rlimit limit{65536, RLIM_INFINITY};
            ::signal(SIGXFSZ, SIG_DFL);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 2 : 3;
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << c.name << ": status " << status;
        std::optional<::mode_t> partial;
        for (const std::string& name : names_in(dir.path())) {
            struct stat st {};
            if (name.starts_with(".quorel-partial-") && ::stat(dir.file(name).c_str(), &st) == 0) {
                partial = st.st_mode & 07777;
            }
        }
        ASSERT_TRUE(partial.has_value()) << c.name;
        EXPECT_EQ(*partial, 0600) << c.name;
    }
}

// Replacing a file keeps its permissions, so a private file stays private,
// but never set-ID or sticky bits; a symbolic link is replaced by the file
// itself, as a new file, and the file it led to keeps its bytes and its
// permissions.
TEST(WriteRgb16, AReplacedTargetKeepsItsPermissionsButNoSetIdBits) {
    namespace fs = std::filesystem;
    const ::mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        ::mode_t mode;  // of the old target
        bool link;      // the target is a symbolic link to a file of that mode
        ::mode_t expected;
    };
    const Case cases[] = {
        {"private", 0600, false, 0600},
        {"group and others apart", 0751, false, 0751},
        {"read-only", 0444, false, 0444},
        {"set-user-ID and set-group-ID", 06755, false, 0755},
        {"sticky", 01644, false, 0644},
        {"symbolic link", 0600, true, 0666 & ~mask},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        const std::string linked = dir.file("linked");
        const std::string old_file = c.link ? linked : path;
        testing::write_bytes(old_file, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(old_file.c_str(), c.mode), 0) << c.name;
        if (c.link) {
            fs::create_symlink(linked, path);
        }
        const core::RgbImage16 image = noise(7, 5);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();

        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0) << c.name;
        EXPECT_TRUE(S_ISREG(written.st_mode)) << c.name;
        EXPECT_EQ(written.st_mode & 07777, c.expected) << c.name;
        EXPECT_TRUE(*read_rgb16(path) == image) << c.name;
        if (c.link) {
            EXPECT_EQ(testing::read_bytes(linked), (Bytes{'o', 'l', 'd'})) << c.name;
            EXPECT_EQ(static_cast<::mode_t>(fs::status(linked).permissions()), c.mode) << c.name;
        }
    }
}

// Replacing a file keeps its group where the process may give it; a symbolic
// link is replaced as a new file, with the process's group.
TEST(WriteRgb16, AReplacedTargetKeepsItsGroup) {
    // A group other than the process's own that it may give its files.
    std::optional<::gid_t> other_group;
    if (::geteuid() == 0) {
        other_group = ::getegid() + 4321;
    } else {
        std::vector<::gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        for (::gid_t g : groups) {
            if (g != ::getegid()) {
                other_group = g;
            }
        }
    }
    if (!other_group) {
        GTEST_SKIP() << "keeping a group needs a second group to give the old target, and this "
                        "user, not root, has only its own";
    }
    for (const bool link : {false, true}) {
        ScratchDir dir;
        const std::string path = dir.file("target.tif");
        const std::string old_file = link ? dir.file("linked") : path;
        testing::write_bytes(old_file, {'o', 'l', 'd'});
        ASSERT_EQ(::chown(old_file.c_str(), static_cast<::uid_t>(-1), *other_group), 0);
        if (link) {
            std::filesystem::create_symlink(old_file, path);
        }
        ASSERT_TRUE(write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults()));
        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_gid, link ? ::getegid() : *other_group) << (link ? "link" : "file");
    }
}

// A user replacing a file of a group it is not in cannot give the new file
// that group; the group's bits must not pass to the user's own group.
TEST(WriteRgb16, AGroupThatCannotBeKeptTakesItsBitsAlong) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a user outside the target's group needs root";
    }
    constexpr ::uid_t kNobody = 65534;
    const std::pair<::mode_t, ::mode_t> cases[] = {{0640, 0600}, {0664, 0604}};
    for (const auto& [mode, expected] : cases) {
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.file("target.tif");
        testing::write_bytes(path, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        const core::RgbImage16 image = noise(7, 5);
        const int status = in_child([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                return 1;
            }
            return write_rgb16(path, image, std::nullopt, raw_strips()) ? 0 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << std::oct << mode << ": status " << status;
        struct stat written {};
        ASSERT_EQ(::lstat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_gid, kNobody) << std::oct << mode;
        EXPECT_EQ(written.st_mode & 07777, expected) << std::oct << mode;
    }
}

// A target that is neither a regular file nor a symbolic link is refused,
// with a reason, and left as it was: as root, an export to /dev/null would
// otherwise replace the system's own. A symbolic link to one is replaced
// like any link, and the file it led to left alone.
TEST(WriteRgb16, ATargetThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;
        int (*make)(const char* path);
        const char* message;  // empty: the link is replaced
    };
    const Case cases[] = {
        {"named pipe", [](const char* p) { return ::mkfifo(p, 0666); },
         "the target is a named pipe, not a regular file, and is left as it is"},
        {"device", [](const char* p) { return ::mknod(p, S_IFCHR | 0666, ::makedev(1, 3)); },
         "the target is a device, not a regular file, and is left as it is"},
        {"folder", [](const char* p) { return ::mkdir(p, 0777); },
         "the target is a folder, not a regular file, and is left as it is"},
        {"socket",
         [](const char* p) {
             ::sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, p, sizeof address.sun_path - 1);
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const int bound = ::bind(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address);
             ::close(s);
             return bound;
         },
         "the target is a socket, not a regular file, and is left as it is"},
        {"link to a named pipe",
         [](const char* p) {
             const std::string pipe = std::filesystem::path(p).parent_path() / "pipe";
             return ::mkfifo(pipe.c_str(), 0666) == 0 ? ::symlink(pipe.c_str(), p) : -1;
         },
         ""},
    };
    std::string skipped;
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("t.tif");
        if (c.make(path.c_str()) != 0) {
            skipped += fmt::format("{}{}: cannot make one here ({})", skipped.empty() ? "" : "; ", c.name,
                                   std::strerror(errno));
            continue;
        }
        struct stat old {};
        ASSERT_EQ(::lstat(path.c_str(), &old), 0) << c.name;
        const std::set<std::string> names = names_in(dir.path());
        const auto result = write_rgb16(path, noise(7, 5), std::nullopt, WriteOptions::defaults());
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0) << c.name;
        EXPECT_EQ(names_in(dir.path()), names) << c.name;
        if (*c.message == '\0') {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
            EXPECT_TRUE(S_ISREG(now.st_mode)) << c.name;
            EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe"))) << c.name;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), IoErrorKind::Io) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(now.st_mode, old.st_mode) << c.name;
        EXPECT_EQ(now.st_ino, old.st_ino) << c.name;
        EXPECT_EQ(now.st_rdev, old.st_rdev) << c.name;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// Two writers racing to one target: each has its own partial file, so both
// succeed and the target is one of the two images whole.
TEST(WriteRgb16, ConcurrentWritersToOneTargetEachSucceedWithAWholeImage) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    const core::RgbImage16 images[] = {noise(600, 400, 1), noise(600, 400, 2)};
    for (int round = 0; round < 8; ++round) {
        std::latch start(2);
        std::expected<void, IoError> results[2];
        {
            std::jthread writers[2];
            for (int k = 0; k < 2; ++k) {
                writers[k] = std::jthread([&, k] {
                    start.arrive_and_wait();
                    results[k] = write_rgb16(path, images[k], std::nullopt, WriteOptions::defaults());
                });
            }
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(results[k].has_value()) << "round " << round << ", writer " << k << ": "
                                                << results[k].error().message();
        }
        const auto written = read_rgb16(path);
        ASSERT_TRUE(written.has_value()) << "round " << round << ": " << written.error().message();
        EXPECT_TRUE(*written == images[0] || *written == images[1]) << "round " << round;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"}) << "round " << round;
    }
}

// The partial file's name fits wherever the target's does, up to the longest
// name a folder takes (255 bytes).
TEST(WriteRgb16, TargetsWithNamesUpToTheLongestAFolderTakesAreWritten) {
    for (const std::size_t length : {std::size_t{1}, std::size_t{239}, std::size_t{240}, std::size_t{255}}) {
        ScratchDir dir;
        const std::string name = length < 5 ? std::string(length, 'n') : std::string(length - 4, 'n') + ".tif";
        const std::string path = dir.file(name);
        const core::RgbImage16 image = noise(3, 2);
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_TRUE(result.has_value()) << length << " bytes: " << result.error().message();
        EXPECT_TRUE(*read_rgb16(path) == image) << length << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name}) << length << " bytes";
    }
}

// The pixels of one strip as the file stores them: inflated and, with the
// predictor, summed back along each row.
std::vector<std::uint16_t> strip_samples(const Bytes& file, std::uint32_t offset, std::uint32_t length,
                                         std::size_t raw_bytes, bool deflate, std::uint32_t width) {
    Bytes raw(raw_bytes);
    if (deflate) {
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        std::size_t got = 0;
        EXPECT_EQ(libdeflate_zlib_decompress(d.get(), file.data() + offset, length, raw.data(),
                                             raw.size(), &got),
                  LIBDEFLATE_SUCCESS);
        EXPECT_EQ(got, raw_bytes);
    } else {
        EXPECT_EQ(length, raw_bytes);
        std::copy_n(file.begin() + offset, raw_bytes, raw.begin());
    }
    std::vector<std::uint16_t> s(raw_bytes / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    }
    if (deflate) {
        const std::size_t row = std::size_t{width} * 3;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i % row >= 3) {
                s[i] = static_cast<std::uint16_t>(s[i] + s[i - 3]);
            }
        }
    }
    return s;
}

TEST(WriteRgb16, LaysOutEvenAlignedStripsThenTheDirectory) {
    for (const bool deflate : {true, false}) {
        ScratchDir dir;
        const std::string path = dir.file("out.tif");
        const core::RgbImage16 image = noise(6000, 29 * 7 + 5);
        WriteOptions options = WriteOptions::defaults();
        options.deflate = deflate;
        ASSERT_TRUE(write_rgb16(path, image, std::nullopt, options).has_value());

        const Bytes file = testing::read_bytes(path);
        const auto header = read_header(path);
        ASSERT_TRUE(header.has_value()) << header.error().message();
        const Directory& main = header->directories.main;
        const auto offsets = numbers(main, 273);
        const auto counts = numbers(main, 279);
        EXPECT_EQ(numbers(main, 278), std::vector<std::uint32_t>{29});
        ASSERT_EQ(offsets.size(), 8u);
        ASSERT_EQ(counts.size(), 8u);
        EXPECT_EQ(main.find(273)->field_type, 4);
        EXPECT_EQ(main.find(279)->field_type, 4);
        EXPECT_EQ(numbers(main, 259), std::vector<std::uint32_t>{deflate ? 8u : 1u});
        EXPECT_EQ(numbers(main, 317), deflate ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{});

        std::uint64_t next = 8;
        bool saw_odd = false;
        for (std::size_t s = 0; s < offsets.size(); ++s) {
            EXPECT_EQ(offsets[s], next) << s;
            if (counts[s] % 2 != 0) {
                saw_odd = true;
                EXPECT_EQ(file.at(offsets[s] + counts[s]), 0) << "padding after strip " << s;
            }
            next = offsets[s] + counts[s] + counts[s] % 2;
            const std::uint32_t rows = s + 1 < offsets.size() ? 29 : 5;
            if (!deflate) {
                EXPECT_EQ(counts[s], rows * 36000u) << s;
            }
            const auto samples = strip_samples(file, offsets[s], counts[s], rows * 36000u, deflate, 6000);
            const auto first = image.data().begin() + static_cast<std::ptrdiff_t>(s * 29 * 18000);
            EXPECT_TRUE(std::equal(samples.begin(), samples.end(), first)) << "strip " << s;
        }
        if (deflate) {
            EXPECT_TRUE(saw_odd) << "no odd strip length exercised the padding";
        }
        const std::uint32_t main_offset = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'I', 'I', 42, 0}));
        EXPECT_EQ(main_offset, next);
        EXPECT_EQ(file.size(), main_offset + main.encoded_size());
    }
}

TEST(WriteRgb16, OnePixelImageIsOneShortZlibStrip) {
    ScratchDir dir;
    const std::string path = dir.file("one.tif");
    const auto image = *core::RgbImage16::from_samples(1, 1, {1, 2, 65535});
    ASSERT_TRUE(write_rgb16(path, image, std::nullopt, WriteOptions::defaults()).has_value());
    const auto header = read_header(path);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(numbers(header->directories.main, 278), std::vector<std::uint32_t>{1});
    const auto offsets = numbers(header->directories.main, 273);
    const auto counts = numbers(header->directories.main, 279);
    ASSERT_EQ(offsets, std::vector<std::uint32_t>{8});
    const Bytes file = testing::read_bytes(path);
    EXPECT_EQ(file.at(8), 0x78) << "zlib header";
    EXPECT_EQ(strip_samples(file, 8, counts.at(0), 6, true, 1), (std::vector<std::uint16_t>{1, 2, 65535}));
}

TEST(WriteRgb16, WritesItsOwnTagsAndCopiesTheSourcesDescriptiveOnes) {
    TiffDirectories source;
    Directory& m = source.main;
    m.set(Entry::long_value(256, 9999));
    m.set(Entry::short_value(259, 5));
    m.set(Entry::ascii(270, "description"));
    m.entries.push_back(Entry::ascii(271, "first make"));
    m.entries.push_back(Entry::ascii(271, "second make"));
    m.set(Entry::ascii(272, "model"));
    m.set(Entry::short_value(274, 6));
    m.set(Entry::rational(282, 240, 1));
    m.set(Entry::rational(283, 240, 1));
    m.set(Entry::short_value(296, 3));
    m.set(Entry::ascii(305, "Camera firmware"));
    m.set(Entry::ascii(306, "2024:05:01 10:00:00"));
    m.set(Entry::ascii(315, "artist"));
    m.set(Entry{{'<', 'x', '/', '>'}, 4, 700, 1});
    m.set(Entry::ascii(33432, "rights"));
    m.set(Entry{{1, 2, 3, 4, 5}, 5, 33723, 7});
    m.set(Entry{{6, 7, 8}, 3, 34377, 1});
    m.set(Entry{Bytes(129, 0x11), 129, 34675, 7});
    m.set(Entry::ascii(50000, "private"));
    source.exif = Directory{};
    source.exif->set(Entry::ascii(36867, "2024:05:01 10:00:00"));
    source.exif->set(Entry::short_value(40962, 6000));
    source.exif->set(Entry::long_value(40965, 1234));
    source.exif->set(Entry::long_value(40965, 5678));
    source.gps = Directory{};
    source.gps->set(Entry::short_value(1, 78));

    ScratchDir dir;
    const std::string path = dir.file("copy.tif");
    const core::RgbImage16 image = noise(13, 7);
    ASSERT_TRUE(write_rgb16(path, image, source, WriteOptions::defaults()).has_value());
    const auto header = read_header(path);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    const Directory& out = header->directories.main;
    EXPECT_EQ(tags_of(out), (std::vector<std::uint16_t>{254, 256, 257, 258, 259, 262, 270, 271, 272,
                                                        273, 274, 277, 278, 279, 282, 283, 284, 296,
                                                        305, 306, 315, 317, 339, 700, 33432, 33723,
                                                        34377, 34665, 34675, 34853}));
    struct Row {
        std::uint16_t tag;
        Entry expected;
    };
    const Row rows[] = {
        {254, Entry::long_value(254, 0)},
        {256, Entry::long_value(256, 13)},
        {257, Entry::long_value(257, 7)},
        {258, testing::shorts(258, {16, 16, 16})},
        {259, Entry::short_value(259, 8)},
        {262, Entry::short_value(262, 2)},
        {271, Entry::ascii(271, "second make")},
        {274, Entry::short_value(274, 6)},
        {277, Entry::short_value(277, 3)},
        {278, Entry::long_value(278, 7)},
        {282, Entry::rational(282, 240, 1)},
        {296, Entry::short_value(296, 3)},
        {284, Entry::short_value(284, 1)},
        {305, Entry::ascii(305, "Quorel 1.0.0")},
        {317, Entry::short_value(317, 2)},
        {339, testing::shorts(339, {1, 1, 1})},
        {33723, Entry{{1, 2, 3, 4, 5}, 5, 33723, 7}},
        {34377, Entry{{6, 7, 8}, 3, 34377, 1}},
        {34675, Entry{Bytes(129, 0x11), 129, 34675, 7}},
    };
    for (const Row& r : rows) {
        ASSERT_NE(out.find(r.tag), nullptr) << r.tag;
        EXPECT_EQ(*out.find(r.tag), r.expected) << r.tag;
    }
    EXPECT_TRUE(header->metadata.is_quorel_result());

    ASSERT_TRUE(header->directories.exif.has_value());
    const Directory& exif = *header->directories.exif;
    EXPECT_EQ(tags_of(exif), (std::vector<std::uint16_t>{36867, 40962, 40963}));
    EXPECT_EQ(*exif.find(40962), Entry::long_value(40962, 13));
    EXPECT_EQ(*exif.find(40963), Entry::long_value(40963, 7));
    ASSERT_TRUE(header->directories.gps.has_value());
    EXPECT_EQ(*header->directories.gps, *source.gps);

    // The sub-directories follow the main one directly.
    const Bytes file = testing::read_bytes(path);
    const std::uint32_t main_offset = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
    const std::uint32_t exif_offset = numbers(out, 34665).at(0);
    const std::uint32_t gps_offset = numbers(out, 34853).at(0);
    EXPECT_EQ(exif_offset, main_offset + out.encoded_size());
    EXPECT_EQ(gps_offset, exif_offset + exif.encoded_size());
    EXPECT_EQ(file.size(), gps_offset + source.gps->encoded_size());
}

TEST(WriteRgb16, ResolutionDefaultsApplyOnlyWithoutXResolution) {
    struct Case {
        const char* name;
        std::vector<Entry> source;
        std::vector<Entry> expected;  // 282, 283 and 296 of the output, as present
    };
    const Case cases[] = {
        {"no source resolution", {},
         {Entry::rational(282, 300, 1), Entry::rational(283, 300, 1), Entry::short_value(296, 2)}},
        {"YResolution alone", {Entry::rational(283, 72, 1), Entry::short_value(296, 3)},
         {Entry::rational(282, 300, 1), Entry::rational(283, 300, 1), Entry::short_value(296, 2)}},
        {"XResolution and unit", {Entry::rational(282, 240, 1), Entry::short_value(296, 2)},
         {Entry::rational(282, 240, 1), Entry::short_value(296, 2)}},
        {"XResolution alone", {Entry::rational(282, 240, 1)}, {Entry::rational(282, 240, 1)}},
    };
    for (const Case& c : cases) {
        TiffDirectories source;
        for (const Entry& e : c.source) {
            source.main.set(e);
        }
        ScratchDir dir;
        const std::string path = dir.file("res.tif");
        ASSERT_TRUE(write_rgb16(path, noise(3, 2), source, WriteOptions::defaults()).has_value());
        const auto header = read_header(path);
        ASSERT_TRUE(header.has_value());
        std::vector<Entry> got;
        for (const Entry& e : header->directories.main.entries) {
            if (e.tag == 282 || e.tag == 283 || e.tag == 296) {
                got.push_back(e);
            }
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_FALSE(header->directories.exif.has_value());
        EXPECT_FALSE(header->directories.gps.has_value());
    }
}

int count_message(TIFF*, void* user, const char*, const char*, va_list) {
    ++*static_cast<int*>(user);
    return 1;
}

// Messages libtiff emits while opening the file and decoding every strip.
int libtiff_messages(const std::string& path) {
    int messages = 0;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, count_message, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, count_message, &messages);
    TIFF* t = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (t == nullptr) {
        return messages + 1;
    }
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFStripSize(t)));
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        if (TIFFReadEncodedStrip(t, s, strip.data(), -1) < 0) {
            ++messages;
        }
    }
    TIFFClose(t);
    return messages;
}

TEST(WriteRgb16, RoundTripsBitExactlyAndLibtiffReadsItSilently) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        bool deflate;
    };
    const Case cases[] = {{1, 1, true}, {37, 5, true}, {37, 5, false}, {6000, 61, true}, {175000, 2, true}, {175000, 2, false}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("rt.tif");
        const core::RgbImage16 image = noise(c.width, c.height, c.width);
        WriteOptions options;
        options.deflate = c.deflate;
        TiffDirectories source;
        source.exif = Directory{};
        source.exif->set(Entry::rational(33434, 1, 125));
        ASSERT_TRUE(write_rgb16(path, image, source, options).has_value()) << c.width;
        const auto back = read_rgb16(path);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_TRUE(*back == image) << c.width << "x" << c.height;
        EXPECT_EQ(libtiff_messages(path), 0) << c.width << "x" << c.height;
    }
}

TEST(WriteRgb16, CopiesABigEndianSourceAsLittleEndianKeepingOpaqueBlocks) {
    ScratchDir dir;
    const std::string src = dir.file("src.tif");
    fixture::Options o;
    o.big_endian = true;
    o.make = "Nikon";
    o.orientation = 3;
    o.resolution = 240.0f;
    o.icc = Bytes{0, 0, 2, 0x30, 'a', 'c', 's', 'p', 1, 2};
    o.xmp = fixture::xmp_focus_distance(3, 1);
    o.exif = {fixture::Field::rational(fixture::kSubjectDistance, 3, 1),
              fixture::Field::shorts(fixture::kPixelXDimension, {4}),
              fixture::Field::longs(40965, {8}),
              fixture::Field::undefined(37500, {9, 8, 7, 6, 5})};
    o.gps = {fixture::Field::rational(2, 51, 1)};
    ASSERT_TRUE(fixture::write(src, {4, 2, 3, std::vector<std::uint16_t>(24, 5)}, o).has_value());
    const auto source = read_header(src);
    ASSERT_TRUE(source.has_value()) << source.error().message();

    const std::string path = dir.file("out.tif");
    ASSERT_TRUE(write_rgb16(path, noise(4, 2), source->directories, WriteOptions::defaults()).has_value());
    const auto out = read_header(path);
    ASSERT_TRUE(out.has_value());
    for (const std::uint16_t tag : {271, 274, 282, 283, 296, 700, 34675}) {
        ASSERT_NE(out->directories.main.find(tag), nullptr) << tag;
        EXPECT_EQ(*out->directories.main.find(tag), *source->directories.main.find(tag)) << tag;
    }
    EXPECT_EQ(*out->directories.main.find(274), Entry::short_value(274, 3));
    EXPECT_EQ(SourceMetadata(out->directories.main).icc_profile()->size(), 10u);
    EXPECT_EQ(out->metadata.icc_hash, source->metadata.icc_hash);
    EXPECT_EQ(out->metadata.focus_distance, 3.0);
    const Directory& exif = *out->directories.exif;
    EXPECT_EQ(*exif.find(37382), Entry::rational(37382, 3, 1));
    EXPECT_EQ(*exif.find(37500), (Entry{{9, 8, 7, 6, 5}, 5, 37500, 7}));
    EXPECT_EQ(*exif.find(40962), Entry::long_value(40962, 4));
    EXPECT_EQ(exif.find(40965), nullptr);
    EXPECT_EQ(*out->directories.gps, *source->directories.gps);
}

TEST(WriteRgb16, EmptyImageIsRefusedWithoutTouchingTheTarget) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    testing::write_bytes(path, {'o', 'l', 'd'});
    for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
        const auto image = *core::RgbImage16::from_samples(w, h, {});
        const auto result = write_rgb16(path, image, std::nullopt, WriteOptions::defaults());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "not a valid TIFF file: cannot write an empty image");
    }
    EXPECT_EQ(testing::read_bytes(path), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target.tif"});
}

TEST(WriteRgb16, ReplacesAnExistingTargetAndLeavesNoPartialFile) {
    ScratchDir dir;
    const std::string path = dir.file("target.tif");
    testing::write_bytes(path, {'o', 'l', 'd'});
    const core::RgbImage16 image = noise(9, 9);
    ASSERT_TRUE(write_rgb16(path, image, std::nullopt, WriteOptions::defaults()).has_value());
    EXPECT_TRUE(*read_rgb16(path) == image);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteRgb16, UnwritableFolderFailsWithAnIoErrorAndLeavesNothing) {
    ScratchDir dir;
    const std::string file = dir.file("a-file");
    testing::write_bytes(file, {'f'});
    const std::pair<std::string, std::string> cases[] = {
        {file + "/out.tif", "Not a directory"},
        {dir.file("missing/out.tif"), "No such file or directory"},
    };
    for (const auto& [target, message] : cases) {
        const auto result = write_rgb16(target, noise(4, 4), std::nullopt, WriteOptions::defaults());
        ASSERT_FALSE(result.has_value()) << target;
        EXPECT_EQ(result.error().kind(), IoErrorKind::Io) << target;
        EXPECT_EQ(result.error().message(), message) << target;
    }
    EXPECT_EQ(testing::read_bytes(file), Bytes{'f'});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(WriteRgb16, FullFileSystemLeavesTheTargetAndNoPartialFile) {
    ScratchDir dir;
    const std::filesystem::path mount_point = dir.path() / "small";
    std::filesystem::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    const std::string path = (mount_point / "target.tif").string();
    testing::write_bytes(path, {'o', 'l', 'd'});
    WriteOptions raw;
    raw.deflate = false;
    const auto result = write_rgb16(path, noise(200, 200), std::nullopt, raw);
    const Bytes target = testing::read_bytes(path);
    const std::set<std::string> left = names_in(mount_point);
    ::umount2(mount_point.c_str(), MNT_DETACH);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "No space left on device");
    EXPECT_EQ(target, (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(left, std::set<std::string>{"target.tif"});
}

}  // namespace
}  // namespace quorel::io
