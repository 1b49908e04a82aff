// What the loader takes from its surroundings: the candidate frame files of a
// folder and the number of decode threads (from QUOREL_DECODE_WORKERS).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/error.hpp"

namespace quorel::app {

// The folder's TIFF files in listing order: names not starting with ".", with
// the extension "tif" or "tiff" in any case, that are files once links are followed.
std::expected<std::vector<std::filesystem::path>, Error> tiff_files(
    const std::filesystem::path& folder);

// The decode thread count asked for by a QUOREL_DECODE_WORKERS value: an
// optional "+" and decimal digits that fit 64 bits; none for anything else.
std::optional<std::uint64_t> parse_decode_workers(std::string_view value);

// Decode threads for `frames` frames: the `variable`'s count when it parses,
// else half the logical processors held to 1…4 (2 when `logical` is 0, i.e.
// unknown); never more than the frames. 0 stays 0.
std::uint64_t decode_worker_count(std::optional<std::string_view> variable, unsigned logical,
                                  std::size_t frames);

// decode_worker_count from this process's environment and processor count.
std::uint64_t decode_worker_count(std::size_t frames);

}  // namespace quorel::app
