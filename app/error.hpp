// The application's one error value: a message and the context lines that the
// callers wrapped around it, outermost first. "{}" shows the outermost text,
// "{:#}" the whole chain joined by ": ", as the status line and message box show it.
#pragma once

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

    // Adds `text` as the new outermost line.
    Error& context(std::string text) &;
    Error&& context(std::string text) &&;

    const std::string& outermost() const { return lines_.front(); }
    // Outermost first; never empty.
    std::span<const std::string> lines() const { return lines_; }
    // Every line, outermost first, joined by ": ".
    std::string chain() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error() = default;
    std::vector<std::string> lines_;
};

// An exception that escaped the work of a load or an export, as the error the
// caller reports instead of losing the thread.
Error fault_error(const std::exception& e);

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
