// The application's one error value: a message and the context lines that the
// callers wrapped around it, outermost first. "{}" shows the outermost text,
// "{:#}" the whole chain joined by ": ", as the status line and message box show it.
#pragma once

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorel::app {

class Error {
public:
    // An error whose innermost cause is `message`.
    explicit Error(std::string message) { lines_.push_back(std::move(message)); }
    // An error whose cause chain is `chain`, outermost first (at least one line).
    static Error from_chain(std::vector<std::string> chain);
    // "out of memory", made without allocating: a thread that has run out of
    // memory can still record why it failed.
    static Error out_of_memory() noexcept { return Error(); }

    // Adds `text` as the new outermost line.
    Error& context(std::string text) &;
    Error&& context(std::string text) &&;

    const std::string& outermost() const { return lines().front(); }
    // Outermost first; never empty.
    std::span<const std::string> lines() const;
    // Every line, outermost first, joined by ": ".
    std::string chain() const;

    friend bool operator==(const Error& l, const Error& r) { return std::ranges::equal(l.lines(), r.lines()); }

private:
    Error() = default;
    // Empty only for out_of_memory(), whose one line is not stored.
    std::vector<std::string> lines_;
};

// An exception that escaped the work of a load, an export or a preview, as
// the error the caller reports instead of losing the thread. Allocates nothing
// for a failed allocation; an error whose text cannot be built for want of
// memory is "out of memory".
Error fault_error(const std::exception_ptr& fault) noexcept;

}  // namespace quorel::app

template <>
struct fmt::formatter<quorel::app::Error> {
    bool alternate = false;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') {
            throw format_error("invalid format for an Error: use {} or {:#}");
        }
        return it;
    }

    auto format(const quorel::app::Error& e, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.outermost());
    }
};
