/*
 * Reads classic TIFF directories through a buffered, position-tracking reader, and builds and
 * encodes directories in memory. read_entry_table reads an entry count and its 12-byte entries.
 * read_directory_within then measures every declared value against the file and the size limits
 * before allocating any. Only then does it read the values, turn big-endian values into
 * little-endian order and sort the entries by tag. read_directories reads the main directory and
 * its Exif and GPS sub-directories against one shared byte budget. declared_values hands the raw
 * entries, unread, to the pixel reader's checks.
 */
#include "io/ifd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel::io {

// Returns the two bytes as a number in the given order. For example, bytes 2A 00 give 42
// little-endian and 0x2A00 big-endian.
std::uint32_t read_u16(const std::uint8_t* p, bool big_endian) {
    return big_endian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}

// Takes bytes most significant first: index i when big-endian, index 3 - i when little-endian.
std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 8) | p[big_endian ? i : 3 - i];
    }
    return v;
}

namespace {

// Reads of at least this many remaining bytes go straight into the caller's span instead of
// through the buffer.
constexpr std::size_t kReaderBuffer = 8192;

// Element size per field type; 0 for a type the directory leaves out.
std::size_t element_size(std::uint16_t type) {
    // Uses the standard TIFF type codes. An entry whose type yields 0 is skipped by both readers,
    // counts toward no limit and never reaches a Directory.
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

// The unit in which a big-endian value is reversed (a RATIONAL is two LONGs).
std::size_t reversal_unit(std::uint16_t type) {
    // RATIONAL and SRATIONAL are 8-byte elements. Reversing each 4-byte half keeps the numerator
    // before the denominator.
    return type == 5 || type == 10 ? 4 : element_size(type);
}

// Writes low byte first. Like put_u32, this makes every value built here, and all of encode's
// output, little-endian.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

IoError at_offset(std::string message, std::uint32_t offset) {
    return IoError::format(message + " at offset " + std::to_string(offset));
}

// The sort is stable, so duplicate tags keep their file order and find still returns the first
// occurrence.
std::vector<Entry> sorted_by_tag(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return entries;
}

// The first value of the first entry with this tag, when it is a whole number
// other than 0.
std::optional<std::uint32_t> sub_directory_offset(const Directory& main, std::uint16_t tag) {
    const Entry* e = main.find(tag);
    if (e == nullptr) {
        return std::nullopt;
    }
    const auto values = e->as_u32_vec();
    // An offset of 0 counts as no sub-directory, so nothing is read at the file's start.
    if (!values || values->empty() || values->front() == 0) {
        return std::nullopt;
    }
    return values->front();
}

}  // namespace

FileReader::FileReader(int fd) : fd_(fd), buffer_(kReaderBuffer) {}

// The moved-from reader gets descriptor -1, so its destructor leaves the descriptor now owned here
// open.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      position_(other.position_),
      buffer_start_(other.buffer_start_),
      buffer_len_(other.buffer_len_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    // The self-move check keeps the reader from closing the very descriptor it would go on to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        position_ = other.position_;
        buffer_start_ = other.buffer_start_;
        buffer_len_ = other.buffer_len_;
    }
    return *this;
}

FileReader::~FileReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Values of these tags are kept in the file's byte order: read_directory_within never reverses
// them, even in a big-endian file.
bool is_opaque_block(std::uint16_t tag) {
    return tag == 700 || tag == 33723 || tag == 34377 || tag == 34675 || tag == 37500;
}

// Opens without blocking, refuses anything but a regular file, then clears O_NONBLOCK so later
// reads behave normally. Every failure after open closes the descriptor through fail.
std::expected<int, IoError> open_regular_file(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // Returns std::unexpected<IoError>, which converts to the function's expected<int, IoError> at
    // each return.
    const auto fail = [fd](IoError e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(IoError::from_errno(errno));
    }
    // Named pipes, devices and directories all end here with an Io error.
    if (!S_ISREG(st.st_mode)) {
        return fail(IoError::io("not a regular file"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(IoError::from_errno(errno));
    }
    return fd;
}

std::expected<FileReader, IoError> FileReader::open(const std::string& path) {
    const auto fd = open_regular_file(path);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return FileReader(*fd);
}

std::expected<std::uint64_t, IoError> FileReader::length() {
    // lseek moves the descriptor's own offset, but read uses pread at position_, so later reads
    // are unaffected.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    // The buffer's contents stay valid; the next refill seeks explicitly.
    return static_cast<std::uint64_t>(end);
}

std::expected<void, IoError> FileReader::seek(std::uint64_t position) {
    // A position past off_t's range is refused because pread could not express it. A position past
    // the file's end is allowed; read then returns 0 bytes.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(IoError::from_errno(EINVAL));
    }
    position_ = position;
    return {};
}

// Copies from the buffer while position_ lies in its window. Otherwise it either preads straight
// into out or refills the buffer at position_. It returns fewer bytes than asked only at the
// file's end. For example, with the window at [0, 8192), 10 bytes at 8190 take 2 from the buffer,
// then refill at 8192 and take 8.
std::expected<std::size_t, IoError> FileReader::read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_len_) {
            const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
            const std::size_t n = std::min(buffer_len_ - at, out.size() - done);
            std::memcpy(out.data() + done, buffer_.data() + at, n);
            done += n;
            position_ += n;
            continue;
        }
        // Large reads bypass the buffer; small ones refill it.
        const bool direct = out.size() - done >= buffer_.size();
        std::uint8_t* dst = direct ? out.data() + done : buffer_.data();
        const std::size_t want = direct ? out.size() - done : buffer_.size();
        ssize_t got;
        do {
            got = ::pread(fd_, dst, want, static_cast<off_t>(position_));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::unexpected(IoError::from_errno(errno));
        }
        // End of file: the loop stops and the count returned is short.
        if (got == 0) {
            break;
        }
        if (direct) {
            done += static_cast<std::size_t>(got);
            position_ += static_cast<std::uint64_t>(got);
        } else {
            // A refill does not advance position_. The next pass copies from the new window and
            // advances it.
            buffer_start_ = position_;
            buffer_len_ = static_cast<std::size_t>(got);
        }
    }
    return done;
}

// A short count, which happens only at the file's end, becomes an Io error. A read failure keeps
// its errno text.
std::expected<void, IoError> FileReader::read_exact(std::span<std::uint8_t> out) {
    auto n = read(out);
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n != out.size()) {
        return std::unexpected(IoError::io("failed to fill whole buffer"));
    }
    return {};
}

// Only unsigned integer types convert. Values are assembled highest byte first, since stored
// values are little-endian. The count field is not consulted: the number of results is
// value.size() / size, and trailing bytes are dropped. For example, SHORT bytes 10 00 10 00 give
// [16, 16].
std::optional<std::vector<std::uint32_t>> Entry::as_u32_vec() const {
    std::size_t size = 0;
    switch (field_type) {
        case 1: case 7: size = 1; break;
        case 3: size = 2; break;
        case 4: case 13: size = 4; break;
        default: return std::nullopt;
    }
    std::vector<std::uint32_t> out;
    out.reserve(value.size() / size);
    for (std::size_t i = 0; i + size <= value.size(); i += size) {
        std::uint32_t v = 0;
        for (std::size_t k = size; k-- > 0;) {
            v = (v << 8) | value[i + k];
        }
        out.push_back(v);
    }
    return out;
}

// Invalid UTF-8 becomes U+FFFD, and trailing NULs and spaces are cut. For example, "Cam \0\0"
// gives "Cam"; an earlier NUL stays in the text.
std::optional<std::string> Entry::as_ascii() const {
    if (field_type != 2) {
        return std::nullopt;
    }
    std::string text = utf8_lossy(value);
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The terminating NUL is stored and counted, so "abc" gives 4 bytes and count 4.
Entry Entry::ascii(std::uint16_t tag, std::string_view text) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    const auto count = static_cast<std::uint32_t>(v.size());
    return {std::move(v), count, tag, 2};
}

// Eight bytes, numerator first, both little-endian. At over 4 bytes, encode always places this
// value in the value area.
Entry Entry::rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    std::vector<std::uint8_t> v;
    put_u32(v, numerator);
    put_u32(v, denominator);
    return {std::move(v), 1, tag, 5};
}

Entry Entry::short_value(std::uint16_t tag, std::uint16_t value) {
    std::vector<std::uint8_t> v;
    put_u16(v, value);
    return {std::move(v), 1, tag, 3};
}

Entry Entry::long_value(std::uint16_t tag, std::uint32_t value) {
    std::vector<std::uint8_t> v;
    put_u32(v, value);
    return {std::move(v), 1, tag, 4};
}

// A linear scan that returns the first entry with the tag, or null.
const Entry* Directory::find(std::uint16_t tag) const {
    for (const Entry& e : entries) {
        if (e.tag == tag) {
            return &e;
        }
    }
    return nullptr;
}

// An existing tag is replaced in place; with duplicates, the last one is replaced. A new tag goes
// before the first larger tag, so sorted entries stay sorted. For example, setting 257 in [256,
// 258] gives [256, 257, 258].
void Directory::set(Entry entry) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->tag == entry.tag) {
            *it = std::move(entry);
            return;
        }
    }
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.tag > entry.tag; });
    entries.insert(at, std::move(entry));
}

// Lays out a 2-byte count, the 12-byte entries, the 4-byte next offset, then the value area, all
// little-endian. Values over 4 bytes go to the area at absolute offsets; shorter ones sit in the
// entry, zero-padded to 4. For example, offset 8 with 10 entries starts the area at 134.
std::vector<std::uint8_t> Directory::encode(std::uint32_t offset, std::uint32_t next) const {
    const std::vector<Entry> sorted = sorted_by_tag(entries);
    const auto n = static_cast<std::uint32_t>(sorted.size());
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(encoded_size()));
    std::vector<std::uint8_t> area;
    const std::uint32_t area_start = offset + 12 * n + 6;
    put_u16(out, n);
    for (const Entry& e : sorted) {
        put_u16(out, e.tag);
        put_u16(out, e.field_type);
        put_u32(out, e.count);
        if (e.value.size() > 4) {
            put_u32(out, area_start + static_cast<std::uint32_t>(area.size()));
            area.insert(area.end(), e.value.begin(), e.value.end());
            // Each area value is padded to even length, so area offsets stay even when area_start
            // is even.
            if (area.size() % 2 != 0) {
                area.push_back(0);
            }
        } else {
            out.insert(out.end(), e.value.begin(), e.value.end());
            out.insert(out.end(), 4 - e.value.size(), 0);
        }
    }
    put_u32(out, next);
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// Matches the length encode produces. For example, 2 entries with one 5-byte value take 24 + 6 + 5
// + 1 = 36 bytes.
std::uint64_t Directory::encoded_size() const {
    std::uint64_t size = 12 * std::uint64_t{entries.size()} + 6;
    for (const Entry& e : entries) {
        if (e.value.size() > 4) {
            size += e.value.size() + e.value.size() % 2;
        }
    }
    return size;
}

namespace {

// One 12-byte entry as it stands in the directory; `field` is its last 4 bytes.
struct TableEntry {
    // Points into the raw table it was taken from and is valid only while that vector lives.
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    const std::uint8_t* field;
};

// The 12-byte entries of the directory at `offset`, read at once.
std::expected<std::vector<std::uint8_t>, IoError> read_entry_table(FileReader& reader, bool big_endian,
                                                                   std::uint32_t offset,
                                                                   std::uint64_t file_len) {
    // The sum is taken in 64 bits, so an offset near 4 GiB cannot wrap past the check.
    if (std::uint64_t{offset} + 2 > file_len) {
        return std::unexpected(at_offset("directory past the end of the file", offset));
    }
    if (auto r = reader.seek(offset); !r) {
        return std::unexpected(r.error());
    }
    std::uint8_t count_bytes[2];
    if (auto r = reader.read_exact(count_bytes); !r) {
        return std::unexpected(r.error());
    }
    const std::uint32_t count = read_u16(count_bytes, big_endian);
    // The count is bounded before the table is allocated, so the allocation is at most
    // kMaxDirectoryEntries × 12 bytes.
    if (count > kMaxDirectoryEntries) {
        return std::unexpected(at_offset("directory with too many entries", offset));
    }
    std::vector<std::uint8_t> raw(std::size_t{count} * 12);
    if (auto r = reader.read_exact(raw); !r) {
        // A table cut short by the file's end is reported as a truncated directory at its offset,
        // not with the reader's Io text.
        return std::unexpected(at_offset("truncated directory", offset));
    }
    return raw;
}

TableEntry table_entry(const std::vector<std::uint8_t>& raw, std::size_t i, bool big_endian) {
    const std::uint8_t* p = raw.data() + i * 12;
    return {static_cast<std::uint16_t>(read_u16(p, big_endian)),
            static_cast<std::uint16_t>(read_u16(p + 2, big_endian)), read_u32(p + 4, big_endian), p + 8};
}

// `spent` carries the bytes that the frame's earlier directories hold; the
// entries whose tag `keep` refuses are left out before their values are read.
std::expected<Directory, IoError> read_directory_within(FileReader& reader, bool big_endian,
                                                        std::uint32_t offset, std::uint64_t file_len,
                                                        std::uint64_t& spent,
                                                        bool (*keep)(std::uint16_t) = nullptr) {
    const auto raw = read_entry_table(reader, big_endian, offset, file_len);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    // The entry count is derived from the table's size.
    const std::size_t count = raw->size() / 12;

    // Records where each value lies, so that every limit is checked before any value buffer is
    // allocated.
    struct Pending {
        Entry entry;
        std::uint64_t len;
        std::uint32_t value_offset;
    };
    std::vector<Pending> pending;
    pending.reserve(count);
    // Each value is held to 64 MiB and to the file, but up to 4096 of them could
    // still name one large region many times over: their sum is held to the
    // file's length before anything is allocated, so a damaged directory cannot
    // make the reader ask for more memory than the file holds.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const TableEntry t = table_entry(*raw, i, big_endian);
        const std::size_t size = element_size(t.type);
        // Entries of unknown type, or refused by keep, are dropped before measuring and count
        // toward no limit.
        if (size == 0 || (keep != nullptr && !keep(t.tag))) {
            continue;
        }
        // Computed in 64 bits: a count up to 2^32 − 1 times 8 cannot overflow.
        const std::uint64_t len = std::uint64_t{t.count} * size;
        if (len > kMaxValueBytes) {
            return std::unexpected(
                at_offset("tag " + std::to_string(t.tag) + " with an oversized value", offset));
        }
        Pending item{Entry{{}, t.count, t.tag, t.type}, len, 0};
        // A value of up to 4 bytes lies in the entry's own field; it is copied from there and
        // counts toward neither total nor spent.
        if (len <= 4) {
            item.entry.value.assign(t.field, t.field + len);
        } else {
            item.value_offset = read_u32(t.field, big_endian);
            if (std::uint64_t{item.value_offset} + len > file_len) {
                return std::unexpected(at_offset(
                    "tag " + std::to_string(t.tag) + " pointing past the end of the file", offset));
            }
            total += len;
            if (total > file_len) {
                return std::unexpected(at_offset("directory values larger than the file", offset));
            }
            // A sparse file passes the check above at any size.
            spent += len;
            // spent is a reference, and read_directories passes the same counter for the main,
            // Exif and GPS directories, so this limit covers all three together.
            if (spent > kMaxDirectoriesBytes) {
                return std::unexpected(
                    at_offset("directory values larger than 64 MiB together", offset));
            }
        }
        pending.push_back(std::move(item));
    }

    Directory dir;
    dir.entries.reserve(pending.size());
    // Second pass: only now are buffers allocated and values read, each from its recorded offset.
    for (Pending& item : pending) {
        Entry& e = item.entry;
        if (item.len > 4) {
            e.value.resize(static_cast<std::size_t>(item.len));
            if (auto r = reader.seek(item.value_offset); !r) {
                return std::unexpected(r.error());
            }
            if (auto r = reader.read_exact(e.value); !r) {
                return std::unexpected(r.error());
            }
        }
        const std::size_t unit = reversal_unit(e.field_type);
        // Each value is reversed unit by unit into little-endian order, so as_u32_vec and encode
        // treat both byte orders alike. For example, big-endian SHORT bytes 01 00 become 00 01.
        // Byte-sized types and opaque tags are left as they are.
        if (big_endian && unit > 1 && !is_opaque_block(e.tag)) {
            for (std::size_t k = 0; k + unit <= e.value.size(); k += unit) {
                std::reverse(e.value.begin() + static_cast<std::ptrdiff_t>(k),
                             e.value.begin() + static_cast<std::ptrdiff_t>(k + unit));
            }
        }
        dir.entries.push_back(std::move(e));
    }
    // Stable sort: duplicates keep their file order.
    dir.entries = sorted_by_tag(std::move(dir.entries));
    return dir;
}

}  // namespace

std::expected<Directory, IoError> read_directory(FileReader& reader, bool big_endian,
                                                 std::uint32_t offset, std::uint64_t file_len,
                                                 bool (*keep)(std::uint16_t)) {
    // Each call starts a fresh budget; only read_directories shares one across directories.
    std::uint64_t spent = 0;
    return read_directory_within(reader, big_endian, offset, file_len, spent, keep);
}

std::expected<TiffDirectories, IoError> read_directories(FileReader& reader, bool big_endian,
                                                         std::uint32_t offset,
                                                         std::uint64_t file_len) {
    std::uint64_t spent = 0;
    auto main = read_directory_within(reader, big_endian, offset, file_len, spent);
    if (!main) {
        return std::unexpected(main.error());
    }
    TiffDirectories dirs{std::move(*main), std::nullopt, std::nullopt};
    // Only pointers in the main directory are followed, without keep, and each sub-directory's own
    // pointers and next-directory link are ignored.
    for (const auto& [tag, slot] : {std::pair{std::uint16_t{34665}, &dirs.exif},
                                    std::pair{std::uint16_t{34853}, &dirs.gps}}) {
        if (const auto at = sub_directory_offset(dirs.main, tag)) {
            auto sub = read_directory_within(reader, big_endian, *at, file_len, spent);
            if (!sub) {
                return std::unexpected(sub.error());
            }
            *slot = std::move(*sub);
        }
    }
    return dirs;
}

// Reads the entry table alone: no value is read and no limit applies except the entry count.
// Entries of unknown type are dropped. bytes is count × element size, so 1000 LONGs declare 4000.
// Each result keeps its 12 raw bytes in the file's order.
std::expected<std::vector<DeclaredValue>, IoError> declared_values(FileReader& reader,
                                                                   bool big_endian,
                                                                   std::uint32_t offset,
                                                                   std::uint64_t file_len) {
    const auto raw = read_entry_table(reader, big_endian, offset, file_len);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    std::vector<DeclaredValue> out;
    for (std::size_t i = 0; i < raw->size() / 12; ++i) {
        const TableEntry t = table_entry(*raw, i, big_endian);
        if (const std::size_t size = element_size(t.type); size != 0) {
            DeclaredValue v{t.tag, t.count, std::uint64_t{t.count} * size, {}};
            std::copy_n(raw->data() + i * 12, 12, v.entry.begin());
            out.push_back(v);
        }
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    // The UTF-8 encoding of U+FFFD, appended once per rejected sequence.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t width = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        // Leads C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte sequences. Any other non-ASCII byte
        // keeps width 0 and becomes one U+FFFD, advancing by 1.
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            // E0, ED, F0 and F4 narrow the second byte's range. This rejects overlong forms,
            // surrogates and code points above U+10FFFF.
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        }
        // A sequence is replaced by one U+FFFD up to its first unfitting byte
        // (the maximal-subpart rule).
        std::size_t len = 1;
        bool valid = width != 0;
        while (valid && len < width) {
            // A sequence cut off by the end of the input is replaced along with the bytes seen so
            // far.
            if (i + len >= bytes.size()) {
                valid = false;
                break;
            }
            const std::uint8_t c = bytes[i + len];
            const std::uint8_t min = len == 1 ? lo : 0x80;
            const std::uint8_t max = len == 1 ? hi : 0xBF;
            if (c < min || c > max) {
                valid = false;
                break;
            }
            ++len;
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
        } else {
            out += kReplacement;
        }
        // On success len equals width. On failure it covers only the fitting bytes: E2 82 41 gives
        // one U+FFFD for E2 82, then 'A'.
        i += len;
    }
    return out;
}

}  // namespace quorel::io
