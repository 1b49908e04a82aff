// A libtiff handle on a pixel read's source, opened with the decoder's limits
// and with message handlers of its own, so that concurrent reads neither
// print nor share state: libtiff's messages become the read's error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <tiffio.h>

#include "io/error.hpp"
#include "io/source.hpp"

namespace quorel::io::detail {

// libtiff's errors and warnings of one handle, never printed, and the first
// warning that says the pixels it gives are not the file's as stored.
struct Messages {
    std::string file;  // the name the handle was opened with
    std::string errors;
    std::string warnings;
    std::string repair;
};

// One handle's place in the source, whether libtiff still reads the
// directory, and how much of its entry table, which it is shown with the
// pixel tags only, it has read.
struct Cursor {
    const Source* source;
    std::uint64_t position = 0;
    bool in_directory = true;
    std::uint64_t table_read = 0;
};

class TiffFile {
public:
    // A handle of its own on the source, which many threads may hold at once.
    // Refused where libtiff repaired or guessed the strip or tile table.
    static std::expected<TiffFile, IoError> open(const Source& source, const std::string& path);

    TIFF* get() const { return tiff_.get(); }

    // libtiff's own error where it reported one, else the reason given here.
    IoError failure(std::string_view reason) const;

    // Refused once libtiff has warned that what it decoded is not the file's
    // as stored: a repaired strip or tile table, or data cut short or damaged.
    std::expected<void, IoError> as_stored() const;

private:
    struct Closer {
        void operator()(TIFF* t) const { TIFFClose(t); }
    };

    // Declared first so that they outlive the handle, whose close may still
    // report and read.
    std::unique_ptr<Messages> messages_;
    std::unique_ptr<Cursor> cursor_;
    std::unique_ptr<TIFF, Closer> tiff_;
};

}  // namespace quorel::io::detail
