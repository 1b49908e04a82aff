#include "app/error.hpp"

#include <new>
#include <system_error>

#include "core/assert.hpp"

namespace quorel::app {
namespace {

// Short enough to be stored in the string itself, so making it allocates nothing.
const std::string kOutOfMemory = "out of memory";

}  // namespace

Error Error::from_chain(std::vector<std::string> chain) {
    QUOREL_ASSERT(!chain.empty(), "an error has a message");
    Error e;
    e.lines_ = std::move(chain);
    return e;
}

Error& Error::context(std::string text) & {
    if (lines_.empty()) {
        lines_.push_back(kOutOfMemory);
    }
    lines_.insert(lines_.begin(), std::move(text));
    return *this;
}

Error&& Error::context(std::string text) && {
    return std::move(context(std::move(text)));
}

std::span<const std::string> Error::lines() const {
    if (lines_.empty()) {
        return {&kOutOfMemory, 1};
    }
    return lines_;
}

std::string Error::chain() const {
    const std::span<const std::string> all = lines();
    std::string out = all.front();
    for (std::size_t k = 1; k < all.size(); ++k) {
        out += ": ";
        out += all[k];
    }
    return out;
}

Error fault_error(const std::exception_ptr& fault) noexcept {
    try {
        try {
            std::rethrow_exception(fault);
        } catch (const std::bad_alloc&) {
            return Error::out_of_memory();
        } catch (const std::exception& e) {
            // The thread that the system would not start; a limit on a user's
            // processes counts threads too.
            if (const auto* s = dynamic_cast<const std::system_error*>(&e);
                s != nullptr && s->code() == std::errc::resource_unavailable_try_again) {
                return Error("cannot start a thread: the limit on processes is reached");
            }
            return Error(fmt::format("internal failure: {}", e.what()));
        } catch (...) {
            return Error("internal failure: an exception of unknown type");
        }
    } catch (...) {
        // No memory for the text: that is then the error.
        return Error::out_of_memory();
    }
}

}  // namespace quorel::app
