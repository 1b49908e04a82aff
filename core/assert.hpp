// Internal invariants: a broken one is a programming error, never the result of
// input, so it stops the process with a fixed message instead of being reported.
#pragma once

namespace quorel::core {

[[noreturn]] void assertion_failed(const char* message) noexcept;

}  // namespace quorel::core

#define QUOREL_ASSERT(cond, message)                    \
    do {                                                \
        if (!(cond)) {                                  \
            ::quorel::core::assertion_failed(message);  \
        }                                               \
    } while (false)
