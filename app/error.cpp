#include "app/error.hpp"

#include <new>
#include <system_error>

#include "core/assert.hpp"

namespace quorel::app {

Error Error::from_chain(std::vector<std::string> chain) {
    QUOREL_ASSERT(!chain.empty(), "an error has a message");
    Error e;
    e.lines_ = std::move(chain);
    return e;
}

Error& Error::context(std::string text) & {
    lines_.insert(lines_.begin(), std::move(text));
    return *this;
}

Error&& Error::context(std::string text) && {
    lines_.insert(lines_.begin(), std::move(text));
    return std::move(*this);
}

std::string Error::chain() const {
    std::string out = lines_.front();
    for (std::size_t k = 1; k < lines_.size(); ++k) {
        out += ": ";
        out += lines_[k];
    }
    return out;
}

Error fault_error(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return Error("out of memory");
    }
    // The thread that the system would not start; a limit on a user's
    // processes counts threads too.
    if (const auto* s = dynamic_cast<const std::system_error*>(&e);
        s != nullptr && s->code() == std::errc::resource_unavailable_try_again) {
        return Error("cannot start a thread: the limit on processes is reached");
    }
    return Error(fmt::format("internal failure: {}", e.what()));
}

}  // namespace quorel::app
