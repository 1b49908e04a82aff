/*
 * Builds each kind of IoError and renders its text three ways. message() adds a kind-specific
 * prefix to the payload. debug() shows the kind's name and the payload quoted. Only errors built
 * by tiff() carry a library cause, which cause() returns as the bare payload.
 */
#include "io/error.hpp"

#include <cstring>

namespace quorel::io {

IoError IoError::io(std::string description) { return {IoErrorKind::Io, std::move(description)}; }

IoError IoError::from_errno(int error_number) {
    return io(std::generic_category().message(error_number));
}

IoError IoError::tiff(std::string description) {
    // The third argument marks the payload as the library's own error text, so cause() returns it;
    // tiff_refusal leaves this false.
    return {IoErrorKind::Tiff, std::move(description), true};
}

IoError IoError::tiff_refusal(std::string reason) { return {IoErrorKind::Tiff, std::move(reason)}; }

IoError IoError::format(std::string message) { return {IoErrorKind::Format, std::move(message)}; }

IoError IoError::unsupported(std::string message) {
    return {IoErrorKind::Unsupported, std::move(message)};
}

std::string IoError::message() const {
    switch (kind_) {
        case IoErrorKind::Io: return payload_;
        case IoErrorKind::Tiff: return fmt::format("TIFF decoding failed: {}", payload_);
        case IoErrorKind::Format: return fmt::format("not a valid TIFF file: {}", payload_);
        case IoErrorKind::Unsupported: return fmt::format("unsupported TIFF: {}", payload_);
    }
    // Reached only when kind_ holds a value outside the four enumerators.
    return payload_;
}

std::optional<std::string> IoError::cause() const {
    if (library_cause_) {
        return payload_;
    }
    return std::nullopt;
}

std::string IoError::debug() const {
    const char* name = "Io";
    switch (kind_) {
        case IoErrorKind::Io: name = "Io"; break;
        case IoErrorKind::Tiff: name = "Tiff"; break;
        case IoErrorKind::Format: name = "Format"; break;
        case IoErrorKind::Unsupported: name = "Unsupported"; break;
    }
    // The {:?} spec prints the payload quoted and escaped, as in Format("file is too short").
    return fmt::format("{}({:?})", name, payload_);
}

}  // namespace quorel::io
