// What a frame's directories say about it: focus distance (XMP, else Exif),
// a fingerprint of its colour profile, camera texts and capture time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/ifd.hpp"

namespace quorel::io {

struct FrameMetadata {
    std::optional<double> focus_distance;  // metres, may be +∞
    std::optional<std::uint64_t> icc_hash;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> software;
    std::optional<std::string> date_time_original;
    std::optional<std::string> sub_sec_time_original;

    // Never fails: whatever cannot be interpreted is absent. Text fields are
    // never present but empty.
    static FrameMetadata from_directories(const TiffDirectories& dirs);
    // Software begins with "Quorel " and an ASCII digit: a file this program wrote.
    bool is_quorel_result() const;
    // DateTimeOriginal "." sub-seconds right-filled with 0 to at least 9
    // characters, so that keys of one camera sort in time order as texts.
    std::optional<std::string> capture_key() const;

    friend bool operator==(const FrameMetadata&, const FrameMetadata&) = default;
};

// A read-only view of a frame's main-directory entries.
class SourceMetadata {
public:
    explicit SourceMetadata(const Directory& main) : main_(main) {}
    // The bytes of the first entry with tag 34675, or none.
    std::optional<std::span<const std::uint8_t>> icc_profile() const;

private:
    const Directory& main_;
};

// 64-bit fingerprint of a profile's byte length and bytes; equal profiles give
// equal values within one process.
std::uint64_t icc_fingerprint(std::span<const std::uint8_t> profile);

}  // namespace quorel::io
