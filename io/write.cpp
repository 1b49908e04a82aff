#include "io/write.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <tbb/parallel_for.h>

#include "core/assert.hpp"

namespace quorel::io {
namespace {

constexpr std::uint64_t kStripBytes = 1048576;  // raw rows per strip, at most
constexpr std::size_t kWriteBuffer = 1048576;
constexpr int kDeflateLevel = 5;
constexpr std::uint64_t kFileLimit = std::uint64_t{1} << 32;
constexpr std::string_view kNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 100;

// Tags copied from the source's main directory with type, count and bytes.
constexpr std::uint16_t kCopiedTags[] = {270, 271, 272, 274, 282, 283, 296, 306,
                                         315, 700, 33432, 33723, 34377, 34675};

void put_le16(std::uint8_t* out, std::span<const std::uint16_t> samples) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, samples.data(), samples.size_bytes());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            out[2 * i] = static_cast<std::uint8_t>(samples[i]);
            out[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
        }
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Entry longs(std::uint16_t tag, std::span<const std::uint32_t> values) {
    Entry e{{}, static_cast<std::uint32_t>(values.size()), tag, 4};
    e.value.reserve(values.size() * 4);
    for (std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) {
            e.value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return e;
}

Entry shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    Entry e{{}, static_cast<std::uint32_t>(values.size()), tag, 3};
    for (std::uint16_t v : values) {
        e.value.push_back(static_cast<std::uint8_t>(v));
        e.value.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return e;
}

// Sequential output through a 1 MiB buffer; blocks at least as large as the
// buffer go to the file directly.
class BufferedFile {
public:
    // Takes `fd` over, closing it also when the buffer cannot be had: a
    // constructor that throws runs no destructor.
    explicit BufferedFile(int fd) : fd_(fd) {
        try {
            buffer_.reserve(kWriteBuffer);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
        if (buffer_.size() + bytes.size() > kWriteBuffer) {
            if (auto r = flush(); !r) {
                return r;
            }
        }
        if (bytes.size() >= kWriteBuffer) {
            return write_all(bytes);
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Room for n bytes at the buffer's end (n ≤ the buffer's size), to build in place.
    std::expected<std::uint8_t*, IoError> reserve(std::size_t n) {
        if (buffer_.size() + n > kWriteBuffer) {
            if (auto r = flush(); !r) {
                return std::unexpected(r.error());
            }
        }
        const std::size_t at = buffer_.size();
        buffer_.resize(at + n);
        return buffer_.data() + at;
    }

    std::expected<void, IoError> flush() {
        auto r = write_all(buffer_);
        buffer_.clear();
        return r;
    }

    // Flushes the buffer, the file to the storage device, and closes it.
    std::expected<void, IoError> finish() {
        if (auto r = flush(); !r) {
            return r;
        }
        if (::fsync(fd_) != 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        return {};
    }

private:
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(IoError::from_errno(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Creates the partial file in the target's folder under a fresh name, write-only,
// and sets `partial` to it. With O_EXCL an existing name, whether another
// writer's partial file, a leftover of a killed run or a planted link, is a
// name to pass over, never a file to write through. A leftover is not removed
// first: at a name anyone can predict, that would race with a writer still at
// work there. The file is created private, as another user who opens it at
// once keeps the descriptor: it gets its final permissions only once it is
// written (`give_final_permissions`). A folder's default ACL, which the file
// takes on, grants nothing then: the mode's empty group bits are its mask.
std::expected<int, IoError> create_partial(const std::filesystem::path& target,
                                           std::filesystem::path& partial, const NameDraw& draw) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = ".quorel-partial-";
        for (int k = 0; k < 6; ++k) {
            name += kNameLetters[draw(static_cast<std::uint32_t>(kNameLetters.size()))];
        }
        std::filesystem::path candidate = target.parent_path() / name;
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            partial = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return std::unexpected(IoError::from_errno(EEXIST));
}

// The process's umask, read from /proc: setting it to read it back would race
// with any other thread creating a file meanwhile. Empty where it cannot be read.
std::optional<::mode_t> process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned mask = 0;
        if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) {
            return static_cast<::mode_t>(mask);
        }
    }
    return std::nullopt;
}

// What a special file is, for the refusal to replace it.
const char* special_kind(::mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

// The regular file that the target names, which the export replaces; empty
// for a new target or a symbolic link (replaced by the file itself, the file
// it leads to left alone). Anything else at the target (a device, a named
// pipe, a folder) is refused: renaming over it would put an image where the
// system expects that file, and writing the image first would only waste it.
std::expected<std::optional<struct stat>, IoError> replaced_file(const std::filesystem::path& target) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) != 0 || S_ISLNK(existing.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISREG(existing.st_mode)) {
        return std::unexpected(
            IoError::io(fmt::format("the target is {}, not a regular file, and is left as it is",
                                    special_kind(existing.st_mode))));
    }
    return existing;
}

// What a file lets others do: its permission bits and its ACL, in the form the
// file system's attribute holds it, where it has one.
struct Permissions {
    ::mode_t mode = 0600;
    std::optional<std::vector<char>> acl;
};

// The attribute in which a file's ACL is kept, and a folder's default ACL,
// which new files in it take on.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr std::size_t kAclBytes = 65536;  // the most any attribute holds

// An ACL as `get(buffer, size)` reads it (one of the getxattr calls); empty
// where there is none or the file system keeps none.
template <class Get>
std::expected<std::optional<std::vector<char>>, IoError> read_acl(Get get) {
    std::vector<char> bytes(kAclBytes);
    const ssize_t n = get(bytes.data(), bytes.size());
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) {
            return std::nullopt;
        }
        return std::unexpected(IoError::from_errno(errno));
    }
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

// Takes from an ACL what it grants the file's owning group: after the 4-byte
// version, each 8-byte entry is a tag, permissions and an id, little-endian.
void clear_owning_group(std::vector<char>& acl) {
    constexpr unsigned kGroupObj = 0x04;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const unsigned tag = static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8;
        if (tag == kGroupObj) {
            acl[at + 2] = 0;
            acl[at + 3] = 0;
        }
    }
}

// Where no unnamed file can be made to ask the folder (an older system or a
// file system without them): 0666 less the umask, what a new file gets in a
// folder without a default ACL. In a folder with one, which could grant less,
// or where that or the umask cannot be read, the file stays private.
Permissions permissions_without_asking(const std::filesystem::path& folder) {
    const auto default_acl =
        read_acl([&](char* b, std::size_t n) { return ::getxattr(folder.c_str(), kDefaultAcl, b, n); });
    if (default_acl && !*default_acl) {
        if (const auto mask = process_umask()) {
            return {static_cast<::mode_t>(0666 & ~*mask), std::nullopt};
        }
    }
    return {};
}

// What a file made new in `folder` with 0666 gets there, as any program's new
// file does: the folder's default ACL where it has one, else 0666 less the
// umask. Learnt from an unnamed file of that folder, gone once closed.
std::expected<Permissions, IoError> new_file_permissions(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return permissions_without_asking(folder);
    }
    struct stat made {};
    const int error = ::fstat(fd, &made) == 0 ? 0 : errno;
    auto acl = read_acl([&](char* b, std::size_t n) { return ::fgetxattr(fd, kAccessAcl, b, n); });
    ::close(fd);
    if (error != 0) {
        return std::unexpected(IoError::from_errno(error));
    }
    if (!acl) {
        return std::unexpected(acl.error());
    }
    return Permissions{static_cast<::mode_t>(made.st_mode & 0777), std::move(*acl)};
}

// Gives the file exactly `p`: the mode, then the ACL, or none, so that no
// entry of the folder's default ACL, which the file took on when created,
// stays. Where the ACL cannot be set or removed, the file loses its group
// bits: with an ACL left those are its mask, so no entry but the owner's and
// others' grants anything, and the file is never wider than `p`.
std::expected<void, IoError> apply_permissions(int fd, const Permissions& p) {
    if (::fchmod(fd, p.mode) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    const bool exact = p.acl ? ::fsetxattr(fd, kAccessAcl, p.acl->data(), p.acl->size(), 0) == 0
                             : ::fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
    if (!exact && ::fchmod(fd, p.mode & ~::mode_t{070}) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

// Gives the written partial file its final permissions. Replacing a file
// keeps its permissions, ACL included, and, where the process may give it, its
// group, as a safe save does: a private file stays private. A group that
// cannot be kept takes along what it was granted, as that would otherwise go
// to the process's own group. A new target, or one that is a symbolic link,
// gets what a new file gets in its folder. Set-ID and sticky bits are never
// copied: an image has no use for them, and on a file of the exporter's a
// set-ID bit would lend its identity to whoever runs the file.
std::expected<void, IoError> give_final_permissions(const std::filesystem::path& target, int fd) {
    const auto replaced = replaced_file(target);
    if (!replaced) {
        return std::unexpected(replaced.error());
    }
    Permissions p;
    if (*replaced) {
        auto acl = read_acl([&](char* b, std::size_t n) { return ::lgetxattr(target.c_str(), kAccessAcl, b, n); });
        if (!acl) {
            return std::unexpected(acl.error());
        }
        p = {static_cast<::mode_t>((*replaced)->st_mode & 0777), std::move(*acl)};
        if (::fchown(fd, static_cast<uid_t>(-1), (*replaced)->st_gid) != 0) {
            p.mode &= ~::mode_t{070};
            if (p.acl) {
                clear_owning_group(*p.acl);
            }
        }
    } else {
        const std::filesystem::path folder = target.parent_path();
        auto made = new_file_permissions(folder.empty() ? std::filesystem::path(".") : folder);
        if (!made) {
            return std::unexpected(made.error());
        }
        p = std::move(*made);
    }
    return apply_permissions(fd, p);
}

TiffDirectories output_directories(const std::optional<TiffDirectories>& source,
                                   const core::RgbImage16& image, const WriteOptions& options,
                                   std::span<const std::uint32_t> offsets,
                                   std::span<const std::uint32_t> lengths, std::uint32_t rows) {
    TiffDirectories out;
    Directory& main = out.main;
    if (source) {
        for (const Entry& e : source->main.entries) {
            if (std::find(std::begin(kCopiedTags), std::end(kCopiedTags), e.tag) !=
                std::end(kCopiedTags)) {
                main.set(e);
            }
        }
    }
    main.set(Entry::long_value(254, 0));
    main.set(Entry::long_value(256, image.width()));
    main.set(Entry::long_value(257, image.height()));
    main.set(shorts(258, {16, 16, 16}));
    main.set(Entry::short_value(259, options.deflate ? 8 : 1));
    main.set(Entry::short_value(262, 2));
    main.set(longs(273, offsets));
    main.set(Entry::short_value(277, 3));
    main.set(Entry::long_value(278, rows));
    main.set(longs(279, lengths));
    main.set(Entry::short_value(284, 1));
    main.set(Entry::ascii(305, options.software));
    main.set(shorts(339, {1, 1, 1}));
    if (options.deflate) {
        main.set(Entry::short_value(317, 2));
    }
    if (main.find(282) == nullptr) {
        main.set(Entry::rational(282, 300, 1));
        main.set(Entry::rational(283, 300, 1));
        main.set(Entry::short_value(296, 2));
    }
    if (source && source->exif) {
        main.set(Entry::long_value(34665, 0));
        Directory exif;
        for (const Entry& e : source->exif->entries) {
            if (e.tag != 40965) {
                exif.entries.push_back(e);
            }
        }
        exif.set(Entry::long_value(40962, image.width()));
        exif.set(Entry::long_value(40963, image.height()));
        out.exif = std::move(exif);
    }
    if (source && source->gps) {
        main.set(Entry::long_value(34853, 0));
        out.gps = source->gps;
    }
    return out;
}

// Sets `partial` once it has created the partial file.
std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::filesystem::path& partial,
                                        const core::RgbImage16& image,
                                        const std::optional<TiffDirectories>& source,
                                        const WriteOptions& options, const NameDraw& draw) {
    if (image.width() == 0 || image.height() == 0) {
        return std::unexpected(IoError::format("cannot write an empty image"));
    }
    // Checked again before the rename, as the target may change meanwhile.
    if (const auto replaced = replaced_file(path); !replaced) {
        return std::unexpected(replaced.error());
    }
    const std::uint32_t width = image.width();
    const std::uint32_t height = image.height();
    const std::uint32_t r = rows_per_strip(width, height);
    const std::uint32_t strips = (height - 1) / r + 1;
    auto strip_rows = [&](std::uint32_t s) { return std::min(r, height - s * r); };

    std::vector<std::vector<std::uint8_t>> compressed;
    if (options.deflate) {
        compressed.resize(strips);
        std::atomic<bool> failed{false};
        std::mutex first_error_lock;
        std::optional<IoError> first_error;
        tbb::parallel_for(std::uint32_t{0}, strips, [&](std::uint32_t s) {
            if (failed.load(std::memory_order_relaxed)) {
                return;
            }
            auto strip = compress_strip(image, s * r, strip_rows(s));
            if (!strip) {
                const std::lock_guard lock(first_error_lock);
                if (!first_error) {
                    first_error = strip.error();
                }
                failed = true;
                return;
            }
            compressed[s] = std::move(*strip);
        });
        if (first_error) {
            return std::unexpected(*first_error);
        }
    }

    // Offsets fit 32 bits once the file is known to end below 4 GiB (checked
    // below, before anything is written); until then the total is 64-bit.
    std::vector<std::uint32_t> offsets(strips);
    std::vector<std::uint32_t> lengths(strips);
    std::uint64_t total = 8;
    for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint64_t len = options.deflate ? compressed[s].size()
                                                  : std::uint64_t{strip_rows(s)} * 6 * width;
        offsets[s] = static_cast<std::uint32_t>(total);
        lengths[s] = static_cast<std::uint32_t>(len);
        total += len + len % 2;
    }
    const std::uint64_t main_offset = total;

    TiffDirectories dirs = output_directories(source, image, options, offsets, lengths, r);
    const std::uint64_t exif_offset = main_offset + dirs.main.encoded_size();
    const std::uint64_t gps_offset = exif_offset + (dirs.exif ? dirs.exif->encoded_size() : 0);
    const std::uint64_t end = gps_offset + (dirs.gps ? dirs.gps->encoded_size() : 0);
    if (end >= kFileLimit) {
        return std::unexpected(
            IoError::unsupported("output larger than 4 GB needs BigTIFF, which is not supported yet"));
    }
    if (dirs.exif) {
        dirs.main.set(Entry::long_value(34665, static_cast<std::uint32_t>(exif_offset)));
    }
    if (dirs.gps) {
        dirs.main.set(Entry::long_value(34853, static_cast<std::uint32_t>(gps_offset)));
    }

    const auto fd = create_partial(path, partial, draw);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    BufferedFile file(*fd);
    const std::uint32_t m = static_cast<std::uint32_t>(main_offset);
    const std::uint8_t header[8] = {'I', 'I', 42, 0, static_cast<std::uint8_t>(m),
                                    static_cast<std::uint8_t>(m >> 8),
                                    static_cast<std::uint8_t>(m >> 16),
                                    static_cast<std::uint8_t>(m >> 24)};
    if (auto w = file.write(header); !w) {
        return w;
    }
    static constexpr std::uint8_t kPad[1] = {0};
    const std::size_t row_bytes = std::size_t{width} * 6;
    for (std::uint32_t s = 0; s < strips; ++s) {
        if (options.deflate) {
            if (auto w = file.write(compressed[s]); !w) {
                return w;
            }
            std::vector<std::uint8_t>().swap(compressed[s]);
        } else {
            for (std::uint32_t y = s * r; y < s * r + strip_rows(s); ++y) {
                if (row_bytes >= kWriteBuffer) {
                    std::vector<std::uint8_t> row(row_bytes);
                    put_le16(row.data(), image.row(y));
                    if (auto w = file.write(row); !w) {
                        return w;
                    }
                    continue;
                }
                auto at = file.reserve(row_bytes);
                if (!at) {
                    return std::unexpected(at.error());
                }
                put_le16(*at, image.row(y));
            }
        }
        if (lengths[s] % 2 != 0) {
            if (auto w = file.write(kPad); !w) {
                return w;
            }
        }
    }
    if (auto w = file.write(dirs.main.encode(m, 0)); !w) {
        return w;
    }
    if (dirs.exif) {
        if (auto w = file.write(dirs.exif->encode(static_cast<std::uint32_t>(exif_offset), 0)); !w) {
            return w;
        }
    }
    if (dirs.gps) {
        if (auto w = file.write(dirs.gps->encode(static_cast<std::uint32_t>(gps_offset), 0)); !w) {
            return w;
        }
    }
    // Only the whole file takes its final permissions; the sync then carries them too.
    if (auto w = file.flush(); !w) {
        return w;
    }
    if (auto m = give_final_permissions(path, *fd); !m) {
        return m;
    }
    if (auto w = file.finish(); !w) {
        return w;
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return {};
}

}  // namespace

std::uint32_t rows_per_strip(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 6;
    const std::uint64_t r = row == 0 ? height : kStripBytes / row;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(r, 1, std::max<std::uint32_t>(height, 1)));
}

std::expected<std::vector<std::uint8_t>, IoError> compress_strip(const core::RgbImage16& image,
                                                                 std::uint32_t first_row,
                                                                 std::uint32_t rows) {
    // One compressor per worker thread, kept for the thread's life: allocating
    // it costs about as much as compressing a small strip.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) {
        return std::unexpected(IoError::from_errno(ENOMEM));
    }
    try {
        const std::size_t row_samples = std::size_t{image.width()} * 3;
        std::vector<std::uint16_t> row(row_samples);
        std::vector<std::uint8_t> raw(row_samples * 2 * rows);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const auto src = image.row(first_row + y);
            // Each sample minus the same channel of the previous pixel, modulo 2^16.
            std::copy_n(src.begin(), std::min<std::size_t>(3, row_samples), row.begin());
            for (std::size_t k = 3; k < row_samples; ++k) {
                row[k] = static_cast<std::uint16_t>(src[k] - src[k - 3]);
            }
            put_le16(raw.data() + y * row_samples * 2, row);
        }
        std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
        const std::size_t n =
            libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), out.data(), out.size());
        QUOREL_ASSERT(n != 0, "zlib stream within its bound");
        out.resize(n);
        out.shrink_to_fit();
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(IoError::from_errno(ENOMEM));
    }
}

std::expected<void, IoError> write_rgb16(const std::filesystem::path& path,
                                         const core::RgbImage16& image,
                                         const std::optional<TiffDirectories>& source,
                                         const WriteOptions& options) {
    return write_rgb16(path, image, source, options, arc4random_uniform);
}

std::expected<void, IoError> write_rgb16(const std::filesystem::path& path,
                                         const core::RgbImage16& image,
                                         const std::optional<TiffDirectories>& source,
                                         const WriteOptions& options, const NameDraw& draw) {
    std::filesystem::path partial;
    std::expected<void, IoError> result;
    try {
        result = write_file(path, partial, image, source, options, draw);
    } catch (const std::bad_alloc&) {
        result = std::unexpected(IoError::from_errno(ENOMEM));
    }
    if (!result && !partial.empty()) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    }
    return result;
}

}  // namespace quorel::io
