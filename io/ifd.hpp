// The TIFF directory codec: reads one image file directory of a classic TIFF
// file of either byte order into a byte-order-neutral list of tagged values,
// finds the Exif and GPS sub-directories, interprets values, edits directories,
// and encodes a directory into the little-endian form the writer emits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"

namespace quorel::io {

// A 16- or 32-bit number stored at `p` in the file's byte order.
std::uint32_t read_u16(const std::uint8_t* p, bool big_endian);
std::uint32_t read_u32(const std::uint8_t* p, bool big_endian);

// Opens a file for reading without ever waiting on it: a named pipe or a
// device in place of a frame would block open() or read() for ever, so
// anything but a regular file is refused with an Io error. The descriptor is
// blocking again when returned; the caller closes it.
std::expected<int, IoError> open_regular_file(const std::string& path);

// A seekable reader over a file with an 8 KiB buffer. Owns its descriptor.
class FileReader {
public:
    // Regular files only (open_regular_file).
    static std::expected<FileReader, IoError> open(const std::string& path);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    // The file's length in bytes, found by seeking to its end.
    std::expected<std::uint64_t, IoError> length();
    std::expected<void, IoError> seek(std::uint64_t position);
    std::uint64_t position() const { return position_; }
    // Still owned by the reader; reads go through pread, so a duplicate of it
    // may seek freely.
    int descriptor() const { return fd_; }
    // Reads up to out.size() bytes; fewer only at the end of the file.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out);
    // Reads exactly out.size() bytes; an early end of the file is an Io error.
    std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);

private:
    explicit FileReader(int fd);

    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t position_ = 0;      // logical position in the file
    std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
    std::size_t buffer_len_ = 0;      // valid bytes in buffer_
};

// XMP, IPTC, Photoshop resources, ICC profile and Exif maker note: blocks
// that cameras write and that are kept byte for byte, whatever their type.
bool is_opaque_block(std::uint16_t tag);

// One tagged value. `value` is always little-endian, except the opaque blocks
// (XMP, IPTC, Photoshop resources, ICC profile, maker note), kept byte for byte.
struct Entry {
    std::vector<std::uint8_t> value;
    std::uint32_t count = 0;
    std::uint16_t tag = 0;
    std::uint16_t field_type = 0;

    // BYTE and UNDEFINED per byte, SHORT per 2 bytes, LONG and IFD per 4 bytes;
    // none for other types. A trailing partial element is ignored.
    std::optional<std::vector<std::uint32_t>> as_u32_vec() const;
    // ASCII only: lossy UTF-8 with trailing NULs and spaces removed.
    std::optional<std::string> as_ascii() const;

    // The text's bytes and one NUL, count = length + 1.
    static Entry ascii(std::uint16_t tag, std::string_view text);
    // RATIONAL, count 1: numerator then denominator, little-endian.
    static Entry rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
    // SHORT or LONG, count 1.
    static Entry short_value(std::uint16_t tag, std::uint16_t value);
    static Entry long_value(std::uint16_t tag, std::uint32_t value);

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries in ascending tag order; entries sharing a tag stay in file order.
struct Directory {
    std::vector<Entry> entries;

    // The first entry with this tag, or none.
    const Entry* find(std::uint16_t tag) const;
    // Replaces the last entry with the same tag, or inserts after every entry
    // with a smaller tag.
    void set(Entry entry);
    // One little-endian IFD standing at file offset `offset`, followed by its
    // value area; `next` is the next-IFD offset.
    std::vector<std::uint8_t> encode(std::uint32_t offset, std::uint32_t next) const;
    // The length of encode's result: 12n + 6 plus every value longer than 4
    // bytes, padded to even length. Summed in 64 bits, so that a directory of
    // 4 GiB or more cannot wrap around and pass for a small one.
    std::uint64_t encoded_size() const;

    friend bool operator==(const Directory&, const Directory&) = default;
};

// A frame's main directory and its Exif and GPS sub-directories.
struct TiffDirectories {
    Directory main;
    std::optional<Directory> exif;
    std::optional<Directory> gps;

    friend bool operator==(const TiffDirectories&, const TiffDirectories&) = default;
};

// Limits of a directory read.
inline constexpr std::uint16_t kMaxDirectoryEntries = 4096;
inline constexpr std::uint64_t kMaxValueBytes = 67108864;  // 64 MiB
// All values of one frame's directories together (main, Exif and GPS): a
// sparse file can declare far more than it stores, and every frame of a
// folder is read at once, so a frame's metadata may cost no more than its
// largest single value.
inline constexpr std::uint64_t kMaxDirectoriesBytes = 67108864;  // 64 MiB

// The directory at `offset`; given `keep`, with only the entries whose tag it
// accepts, the others' values never read.
std::expected<Directory, IoError> read_directory(FileReader& reader, bool big_endian,
                                                 std::uint32_t offset, std::uint64_t file_len,
                                                 bool (*keep)(std::uint16_t) = nullptr);

// The main directory at `offset`, then the Exif (tag 34665) and GPS (tag 34853)
// sub-directories its pointers name, their values held to kMaxDirectoriesBytes
// together; the first error ends the read.
std::expected<TiffDirectories, IoError> read_directories(FileReader& reader, bool big_endian,
                                                         std::uint32_t offset,
                                                         std::uint64_t file_len);

// A value as its directory entry declares it, before anything is read.
struct DeclaredValue {
    std::uint16_t tag = 0;
    std::uint32_t count = 0;  // elements
    std::uint64_t bytes = 0;  // count × element size
    std::array<std::uint8_t, 12> entry{};  // the directory entry as it stands in the file
};

// The sizes of the values of the directory at `offset`, in file order, with
// no value read and no limit applied; entries of types without an element
// size are left out. Fails only where the directory itself cannot be read.
std::expected<std::vector<DeclaredValue>, IoError> declared_values(FileReader& reader,
                                                                   bool big_endian,
                                                                   std::uint32_t offset,
                                                                   std::uint64_t file_len);

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quorel::io
