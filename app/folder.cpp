/*
 * Finds a folder's TIFF frame files and works out how many decode threads a load uses.
 * `tiff_files` lists the folder once and keeps an entry only when its name passes the pure string
 * test in `tiff_name` and its status, with links followed, is a regular file. Listing failures
 * become an `Error`, but an entry whose status cannot be read is skipped. The thread count comes
 * from an optional environment string, parsed strictly, with a fallback based on the processor
 * count.
 */
#include "app/folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/text.hpp"

namespace quorel::app {

namespace fs = std::filesystem;

namespace {

// Only A–Z are folded, so bytes outside ASCII compare as they are and an extension with non-ASCII
// letters never matches.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Name rules only; the file-type check needs the file system.
bool tiff_name(std::string_view name) {
    // A leading dot rejects hidden names, ".tif" included; "a.tif.bak" fails below because only
    // the text after the last dot counts.
    if (name.empty() || name.front() == '.') {
        return false;
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view ext = name.substr(dot + 1);
    return ascii_equal_ignoring_case(ext, "tif") || ascii_equal_ignoring_case(ext, "tiff");
}

}  // namespace

std::expected<std::vector<fs::path>, Error> tiff_files(const fs::path& folder) {
    std::error_code ec;
    // The error-code overloads keep listing failures as values instead of exceptions.
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(Error(ec.message()).context(fmt::format("reading {}", display(folder))));
    }
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(Error(ec.message()));
        }
        const fs::path& path = it->path();
        if (!tiff_name(lossy_utf8(path.filename().native()))) {
            continue;
        }
        std::error_code status_ec;
        const fs::file_status status = fs::status(path, status_ec);
        // A broken link or an entry whose status fails is dropped without failing the listing.
        if (status_ec || !fs::is_regular_file(status)) {
            continue;
        }
        out.push_back(path);
    }
    // Catches an error from the final `increment` that left the iterator at the end, which the
    // check inside the loop never reaches.
    if (ec) {
        return std::unexpected(Error(ec.message()));
    }
    return out;
}

std::optional<std::uint64_t> parse_decode_workers(std::string_view value) {
    // One "+" is allowed; "+" alone then becomes empty and gives none, and "-1" fails at the digit
    // test.
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Holds `count * 10 + digit` within 64 bits: "18446744073709551615" parses,
        // "18446744073709551616" gives none.
        if (count > (max - digit) / 10) {
            return std::nullopt;
        }
        count = count * 10 + digit;
    }
    return count;
}

std::uint64_t decode_worker_count(std::optional<std::string_view> variable, unsigned logical,
                                  std::size_t frames) {
    std::optional<std::uint64_t> count;
    if (variable) {
        count = parse_decode_workers(*variable);
    }
    if (!count) {
        // An unparsed or absent value falls back: 16 logical processors give 8, held to 4; 1 gives
        // 0, raised to 1.
        count = logical == 0 ? 2 : std::clamp<std::uint64_t>(logical / 2, 1, 4);
    }
    // An explicit "0" and a frame count of 0 both give 0.
    return std::min<std::uint64_t>(*count, frames);
}

std::uint64_t decode_worker_count(std::size_t frames) {
    const char* value = std::getenv("QUOREL_DECODE_WORKERS");
    std::optional<std::string_view> variable;
    if (value != nullptr) {
        variable = value;
    }
    return decode_worker_count(variable, std::thread::hardware_concurrency(), frames);
}

}  // namespace quorel::app
