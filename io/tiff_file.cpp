// libtiff driven as a client of a read's source: the handle's callbacks read
// through its cursor, its messages are kept rather than printed, and its
// warnings that it gave pixels other than the file's are refusals.
#include "io/tiff_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fmt/format.h>

#include "io/decode_limits.hpp"

namespace quorel::io::detail {
namespace {

tmsize_t cursor_read(thandle_t h, void* out, tmsize_t size) {
    auto* c = static_cast<Cursor*>(h);
    if (size < 0) {
        return -1;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    const auto want = static_cast<std::uint64_t>(size);
    const std::int64_t n = c->in_directory ? c->source->read_shown_at(c->position, to, want, c->table_read)
                                           : c->source->read_at(c->position, to, want);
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

// Whether a word before a colon is a function's name, as libtiff puts one
// before some of its texts (and passes another as the module), rather than
// a number that is part of the text.
bool is_function_name(std::string_view word) {
    const auto name_char = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    };
    return !word.empty() && !(word[0] >= '0' && word[0] <= '9') && std::ranges::all_of(word, name_char);
}

// libtiff's text without the names before it, a function's or the file's,
// which the application names itself: what is left says what is wrong with
// the file, and a function's name tells the user nothing.
std::string formatted(const Messages& m, const char* format, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    std::string_view rest(text);
    for (std::size_t colon = rest.find(": "); colon != std::string_view::npos; colon = rest.find(": ")) {
        const std::string_view name = rest.substr(0, colon);
        if (name != m.file && !is_function_name(name)) {
            break;
        }
        rest.remove_prefix(colon + 2);
    }
    return std::string(rest);
}

void append(std::string& log, const std::string& text) {
    if (!log.empty()) {
        log += "; ";
    }
    log += text;
}

// libtiff warns, and decodes on, where it repaired or guessed a strip or tile
// table (it names the table's tag) and where libjpeg found a strip's data
// ended early or damaged (its words for that): the pixels it then gives are
// not the file's. Its other warnings concern tags the pixels do not
// depend on, or bytes past a strip that was filled whole, and change no pixel.
constexpr std::string_view kNotAsStored[] = {
    "\"StripOffsets\"", "\"StripByteCounts\"", "\"TileOffsets\"", "\"TileByteCounts\"",
    "Premature end",    "Corrupt JPEG data",
};

bool not_as_stored(std::string_view warning) {
    for (const std::string_view words : kNotAsStored) {
        if (warning.find(words) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

int on_error(TIFF*, void* user, const char*, const char* format, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    append(m->errors, formatted(*m, format, ap));
    return 1;
}

int on_warning(TIFF*, void* user, const char*, const char* format, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    const std::string text = formatted(*m, format, ap);
    if (m->repair.empty() && not_as_stored(text)) {
        m->repair = text;
    }
    append(m->warnings, text);
    return 1;
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::expected<TiffFile, IoError> TiffFile::open(const Source& source, const std::string& path) {
    TiffFile file;
    file.messages_ = std::make_unique<Messages>();
    file.messages_->file = path;
    file.cursor_ = std::make_unique<Cursor>(Cursor{&source});
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        return std::unexpected(IoError::from_errno(ENOMEM));  // its only failure
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxIntermediateBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, file.messages_.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, file.messages_.get());
    // Not memory-mapped: the pixel decoding opens one handle per task, and
    // every mapping torn down would flush the TLBs of all the threads. Not
    // chopped: uncompressed strips are read straight from the file, so
    // libtiff's strips are to be the file's own. Opening reads the whole
    // directory, the strip and tile tables included; whatever the handle
    // reads after it is strip or tile data.
    file.tiff_.reset(TIFFClientOpenExt(path.c_str(), "rmc", file.cursor_.get(), cursor_read, cursor_write,
                                       cursor_seek, cursor_close, cursor_size, cursor_no_map,
                                       cursor_no_unmap, options.get()));
    if (!file.tiff_) {
        return std::unexpected(file.failure("cannot read the first image"));
    }
    file.cursor_->in_directory = false;
    if (auto r = file.as_stored(); !r) {
        return std::unexpected(r.error());
    }
    return file;
}

IoError TiffFile::failure(std::string_view reason) const {
    if (!messages_->errors.empty()) {
        return IoError::tiff(messages_->errors);
    }
    if (!messages_->warnings.empty()) {
        return IoError::tiff_refusal(fmt::format("{} ({})", reason, messages_->warnings));
    }
    return IoError::tiff_refusal(std::string(reason));
}

std::expected<void, IoError> TiffFile::as_stored() const {
    if (!messages_->repair.empty()) {
        return std::unexpected(IoError::tiff_refusal(
            fmt::format("the decoder would give pixels other than the file's ({})", messages_->repair)));
    }
    return {};
}

}  // namespace quorel::io::detail
