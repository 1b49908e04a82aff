// The one file a pixel read decodes, as every libtiff handle of the read sees
// it: positioned reads on the descriptor the read opened, the first directory
// shown to the decoder with its pixel tags only, and the file's version before
// and after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "io/error.hpp"
#include "io/ifd.hpp"

namespace quorel::io::detail {

// What a file's own descriptor tells of its contents' version. A write in
// place, a truncation or an extension changes the size or the times. Since
// Linux 6.13, ext4, XFS, Btrfs and tmpfs stamp a change that follows a look at
// the times with a time of its own, finer than the clock's tick, so a look
// before and one after a decode see any write between them; older kernels,
// and other file systems, stamp by the tick, and a write within the tick of
// the last change goes unseen. A write through a shared mapping moves the
// times only when a page first turns dirty, so later ones go unseen too.
struct FileVersion {
    std::int64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;

    static std::expected<FileVersion, IoError> of(int descriptor);

    // Whether the file behind `descriptor` still is this version; where it is
    // not, the change is the error, whatever else failed meanwhile.
    std::expected<void, IoError> still(int descriptor) const;

    bool operator==(const FileVersion&) const = default;
};

IoError changed_error();

// The descriptor a read opened, through which every libtiff handle of the
// read reads with positioned reads, so that all of them decode the same file
// whatever its path names meanwhile; the version it had before its first byte
// was read; the first directory's entry table as the decoder sees it, laid
// over the file's own for the decoder's one read of that table; and the
// entries of that view as the file holds them, before the decoder repairs any.
class Source {
public:
    // Refuses, before libtiff sees the file, what the header reader refuses
    // (not classic TIFF, a directory it cannot read or beyond its limits) and
    // directories whose values exceed the decoder's limits; where the file
    // changed meanwhile, the change is the error.
    static std::expected<Source, IoError> open(const std::string& path);

    // The pixel tags as the file states them.
    const Directory& pixels() const { return pixels_; }

    // Whether the file still is the version it was when opened.
    std::expected<void, IoError> unchanged() const;

    std::uint64_t length() const { return length_; }

    // Up to `size` of the file's bytes at `position`; fewer only at the end
    // of the file or on a read error (-1 when nothing was read).
    std::int64_t read_at(std::uint64_t position, std::uint8_t* out, std::uint64_t size) const;

    // The same, for the decoder while it reads the first directory. It reads
    // the entry table once, front to back from its count to its next-directory
    // pointer, before any value: a read that carries that pass on is given the
    // table as the decoder is shown it, and `table_read`, the bytes of it read
    // so far, grows. Every other read (the header, the values, which may lie
    // anywhere, the table included) is given the file's own bytes.
    std::int64_t read_shown_at(std::uint64_t position, std::uint8_t* out, std::uint64_t size,
                               std::uint64_t& table_read) const;

private:
    Source(FileReader reader, FileVersion version) : reader_(std::move(reader)), version_(version) {}

    std::expected<void, IoError> measure();

    FileReader reader_;
    FileVersion version_;
    std::uint64_t length_ = 0;
    std::uint64_t directory_at_ = 0;
    std::vector<std::uint8_t> directory_;
    Directory pixels_;
};

}  // namespace quorel::io::detail
