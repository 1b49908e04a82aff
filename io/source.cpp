#include "io/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "io/decoder_directory.hpp"
#include "io/file_start.hpp"

namespace quorel::io::detail {
namespace {

tmsize_t cursor_read(thandle_t h, void* out, tmsize_t size) {
    auto* c = static_cast<Cursor*>(h);
    if (size < 0) {
        return -1;
    }
    const std::int64_t n =
        c->source->read_at(c->position, static_cast<std::uint8_t*>(out), static_cast<std::uint64_t>(size));
    if (n > 0) {
        c->position += static_cast<std::uint64_t>(n);
    }
    return static_cast<tmsize_t>(n);
}

tmsize_t cursor_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t cursor_seek(thandle_t h, toff_t offset, int whence) {
    auto* c = static_cast<Cursor*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = c->position;
    } else if (whence == SEEK_END) {
        base = c->source->length();
    }
    std::uint64_t position = 0;
    if (__builtin_add_overflow(base, offset, &position) || position > std::uint64_t{INT64_MAX}) {
        errno = EINVAL;
        return static_cast<toff_t>(-1);
    }
    c->position = position;
    return position;
}

int cursor_close(thandle_t) { return 0; }

toff_t cursor_size(thandle_t h) { return static_cast<Cursor*>(h)->source->length(); }

int cursor_no_map(thandle_t, void**, toff_t*) { return 0; }

void cursor_no_unmap(thandle_t, void*, toff_t) {}

}  // namespace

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
    // bytes may still be landing. Seeking to the file's data takes the
    // lock that a write holds throughout on Linux's file systems, so it
    // waits for that write to end: every byte read from here on is of
    // this version, or of a later one stamped anew. Its result is of no
    // interest.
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

std::expected<void, IoError> Source::unchanged() const {
    const auto now = FileVersion::of(reader_.descriptor());
    if (!now) {
        return std::unexpected(now.error());
    }
    if (*now != version_) {
        return std::unexpected(changed_error());
    }
    return {};
}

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
    const std::uint64_t from = std::max(position, directory_at_);
    const std::uint64_t to = std::min(position + done, directory_at_ + directory_.size());
    if (from < to) {
        std::memcpy(out + (from - position), directory_.data() + (from - directory_at_), to - from);
    }
    return static_cast<std::int64_t>(done);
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
    auto pixels = read_directory_only(reader_, start->big_endian, start->first_directory,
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

TIFF* open_on_cursor(const std::string& name, const char* mode, Cursor* cursor,
                     TIFFOpenOptions* options) {
    return TIFFClientOpenExt(name.c_str(), mode, cursor, cursor_read, cursor_write, cursor_seek,
                             cursor_close, cursor_size, cursor_no_map, cursor_no_unmap, options);
}

}  // namespace quorel::io::detail
