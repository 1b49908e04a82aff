// The frame header: the checks that decide whether Quorel can use a file,
// then its directories and metadata, read by Quorel's own directory codec.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "io/file_start.hpp"
#include "io/read.hpp"
#include "io/source.hpp"

namespace quorel::io {
namespace {

// Goes through as_u32_vec, so only BYTE, UNDEFINED, SHORT, LONG and IFD values count. A missing
// tag, any other type, or an empty value gives nullopt. Where a tag repeats, the first entry wins,
// because find returns that one.
std::optional<std::uint32_t> first_number(const Directory& dir, std::uint16_t tag) {
    const Entry* e = dir.find(tag);
    if (e == nullptr) {
        return std::nullopt;
    }
    const auto values = e->as_u32_vec();
    if (!values || values->empty()) {
        return std::nullopt;
    }
    return values->front();
}

std::expected<void, IoError> check_colour(const Directory& main) {
    const auto samples = first_number(main, 277);
    const auto photometric = first_number(main, 262);
    // Three or more samples with photometric 2 pass. For example, 4 samples (RGB plus one extra)
    // pass and 1 sample fails. A missing tag fails the same way.
    if (!samples || *samples < 3 || !photometric || *photometric != 2) {
        return std::unexpected(IoError::unsupported("only RGB images are supported"));
    }
    return {};
}

std::expected<std::uint16_t, IoError> check_bit_depth(const Directory& main) {
    // With no 258 entry, or one whose type as_u32_vec refuses, the default {1} stands. The check
    // below refuses it and reports "[1] bits".
    std::vector<std::uint32_t> bits{1};
    if (const Entry* e = main.find(258)) {
        if (auto values = e->as_u32_vec()) {
            bits = std::move(*values);
        }
    }
    // Every sample must share one depth of 8 or 16. For example, [16, 16, 16] passes, while [8, 8,
    // 16] and an empty list fail.
    const bool uniform =
        !bits.empty() && (bits.front() == 8 || bits.front() == 16) &&
        std::all_of(bits.begin(), bits.end(), [&](std::uint32_t b) { return b == bits.front(); });
    if (!uniform) {
        return std::unexpected(IoError::unsupported(fmt::format(
            "only 8- and 16-bit images are supported, found [{}] bits", fmt::join(bits, ", "))));
    }
    return static_cast<std::uint16_t>(bits.front());
}

// Checks run in a fixed order: file start, directories, size, colour, depth, sample format, planar
// layout. The first failure is the result. Sample format and planar layout fail only when present
// with another value; absent, they pass.
std::expected<FrameHeader, IoError> checked_header(FileReader& reader) {
    const auto start = detail::read_file_start(reader);
    if (!start) {
        return std::unexpected(start.error());
    }
    auto dirs = read_directories(reader, start->big_endian, start->first_directory, start->length);
    if (!dirs) {
        return std::unexpected(dirs.error());
    }
    const auto width = first_number(dirs->main, 256);
    const auto height = first_number(dirs->main, 257);
    if (!width || !height) {
        return std::unexpected(IoError::format("image size is missing"));
    }
    if (auto r = check_colour(dirs->main); !r) {
        return std::unexpected(r.error());
    }
    const auto bits = check_bit_depth(dirs->main);
    if (!bits) {
        return std::unexpected(bits.error());
    }
    if (const auto format = first_number(dirs->main, 339); format && *format != 1) {
        return std::unexpected(IoError::unsupported("only unsigned integer samples are supported"));
    }
    if (const auto planar = first_number(dirs->main, 284); planar && *planar != 1) {
        return std::unexpected(
            IoError::unsupported("planar (separated channel) images are not supported yet"));
    }
    FrameHeader header;
    // Metadata is built from the directories before they are moved into the header; swapping these
    // two lines would read moved-from directories.
    header.metadata = FrameMetadata::from_directories(*dirs);
    header.directories = std::move(*dirs);
    header.width = *width;
    header.height = *height;
    header.bits_per_sample = *bits;
    return header;
}

}  // namespace

std::expected<FrameHeader, IoError> read_header(const std::string& path) {
    auto reader = FileReader::open(path);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    // The file's version is taken before any header byte is read, so a rewrite during the checks
    // can be detected afterwards.
    const auto version = detail::FileVersion::of(reader->descriptor());
    if (!version) {
        return std::unexpected(version.error());
    }
    auto header = checked_header(*reader);
    // A file written over while it was read fails whichever check its mixed
    // bytes meet first: the change is the reason.
    if (!header) {
        // The version is compared only after a failure, and a change then replaces the check's own
        // error. A successful header is returned without comparing.
        if (auto r = version->still(reader->descriptor()); !r) {
            return std::unexpected(r.error());
        }
    }
    return header;
}

}  // namespace quorel::io
