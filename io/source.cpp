// A pixel read's own view of its file: the descriptor opened once, the file's
// version looked at before any byte is read and after the last, and the first
// directory measured and reduced to its pixel tags before the decoder sees it.
#include "io/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "io/decoder_directory.hpp"
#include "io/file_start.hpp"

namespace quorel::io::detail {

std::expected<FileVersion, IoError> FileVersion::of(int descriptor) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return FileVersion{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
}

IoError changed_error() { return IoError::tiff_refusal("the file changed while it was decoded"); }

std::expected<Source, IoError> Source::open(const std::string& path) {
    auto reader = FileReader::open(path);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    const auto version = FileVersion::of(reader->descriptor());
    if (!version) {
        return std::unexpected(version.error());
    }
    // A write under way at that look was stamped as it began, and its
    // bytes may still be landing. On ext4, XFS, Btrfs and tmpfs, seeking to
    // the file's data takes the lock that a write holds throughout, so it
    // waits for that write to end: every byte read from here on is of this
    // version, or of a later one stamped anew. Its result is of no interest.
    (void)::lseek(reader->descriptor(), 0, SEEK_DATA);
    Source source(std::move(*reader), *version);
    if (auto r = source.measure(); !r) {
        if (auto u = source.unchanged(); !u) {
            return std::unexpected(u.error());
        }
        return std::unexpected(r.error());
    }
    return source;
}

std::expected<void, IoError> FileVersion::still(int descriptor) const {
    const auto now = FileVersion::of(descriptor);
    if (!now) {
        return std::unexpected(now.error());
    }
    if (*now != *this) {
        return std::unexpected(changed_error());
    }
    return {};
}

std::expected<void, IoError> Source::unchanged() const { return version_.still(reader_.descriptor()); }

std::int64_t Source::read_at(std::uint64_t position, std::uint8_t* out, std::uint64_t size) const {
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(reader_.descriptor(), out + done, size - done,
                                  static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0 && done == 0) {
                return -1;
            }
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t Source::read_shown_at(std::uint64_t position, std::uint8_t* out, std::uint64_t size,
                                   std::uint64_t& table_read) const {
    const std::int64_t done = read_at(position, out, size);
    if (done <= 0 || position != directory_at_ + table_read) {
        return done;
    }
    const std::uint64_t shown = std::min(static_cast<std::uint64_t>(done), directory_.size() - table_read);
    std::memcpy(out, directory_.data() + table_read, shown);
    table_read += shown;
    return done;
}

std::expected<void, IoError> Source::measure() {
    const auto start = read_file_start(reader_);
    if (!start) {
        return std::unexpected(start.error());
    }
    const auto values =
        declared_values(reader_, start->big_endian, start->first_directory, start->length);
    if (!values) {
        return std::unexpected(values.error());
    }
    if (auto r = check_directory_cost(*values); !r) {
        return std::unexpected(r.error());
    }
    auto pixels = read_directory(reader_, start->big_endian, start->first_directory,
                                 start->length, describes_pixels);
    if (!pixels) {
        return std::unexpected(pixels.error());
    }
    // The kept entries fit where the whole table stood: their values are still
    // read from the file.
    directory_ = pixel_only_table(*values, start->big_endian);
    directory_at_ = start->first_directory;
    length_ = start->length;
    pixels_ = std::move(*pixels);
    return {};
}

}  // namespace quorel::io::detail
