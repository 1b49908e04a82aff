/*
 * Prints the message to stderr and flushes it so it is written before the abort.
 */
#include "core/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorel::core {

void assertion_failed(const char* message) noexcept {
    std::fprintf(stderr, "internal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorel::core
