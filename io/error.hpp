// The one error type of the TIFF layer: an operating-system error, a failure
// of the TIFF decoding library, a structurally broken file, or a file that is
// valid TIFF but outside what Quorel reads or writes.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quorel::io {

enum class IoErrorKind { Io, Tiff, Format, Unsupported };

class IoError {
public:
    // An operating-system or stream error; its text is the error's own description.
    static IoError io(std::string description);
    static IoError from_errno(int error_number);
    // A failure of the TIFF decoding library, with the library's description.
    static IoError tiff(std::string description);
    // A decoding refused by Quorel's own checks (a limit, a layout it cannot
    // use): a Tiff error whose text is Quorel's reason, so it has no cause.
    static IoError tiff_refusal(std::string reason);
    static IoError format(std::string message);
    static IoError unsupported(std::string message);

    IoErrorKind kind() const { return kind_; }
    // The kind's payload: the description or the message.
    const std::string& payload() const { return payload_; }
    // The error's text, e.g. "not a valid TIFF file: file is too short".
    std::string message() const;
    // Only a library failure has a cause: the library's own error, whose text
    // is its description, already the end of message() (the application's
    // chain says it once). A refusal of Quorel's own has none.
    std::optional<std::string> cause() const;
    // The kind's name and its payload, e.g. Format("file is too short").
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(IoErrorKind kind, std::string payload, bool library_cause = false)
        : kind_(kind), payload_(std::move(payload)), library_cause_(library_cause) {}

    IoErrorKind kind_;
    std::string payload_;
    bool library_cause_;
};

}  // namespace quorel::io

template <>
struct fmt::formatter<quorel::io::IoError> : fmt::formatter<std::string> {
    auto format(const quorel::io::IoError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
