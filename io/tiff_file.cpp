#include "io/tiff_file.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fmt/format.h>

#include "io/read.hpp"

namespace quorel::io::detail {
namespace {

void append(std::string& log, const char* module, const char* format, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    if (!log.empty()) {
        log += "; ";
    }
    log += module != nullptr && *module != '\0' ? fmt::format("{}: {}", module, text) : text;
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
    append(static_cast<Messages*>(user)->errors, module, format, ap);
    return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* format, va_list ap) {
    append(static_cast<Messages*>(user)->warnings, module, format, ap);
    return 1;
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::expected<TiffFile, IoError> TiffFile::open(const Source& source, const std::string& path) {
    TiffFile file;
    file.messages_ = std::make_unique<Messages>();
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
    // libtiff's strips are to be the file's own.
    file.tiff_.reset(open_on_cursor(path, "rmc", file.cursor_.get(), options.get()));
    if (!file.tiff_) {
        return std::unexpected(file.failure("cannot read the first image"));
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

}  // namespace quorel::io::detail
