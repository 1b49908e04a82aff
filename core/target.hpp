// Hot loops that floor or round doubles: SSE4.1 does it in one instruction,
// the x86-64 baseline only in a sequence of compares and conversions. Both give
// the same values, so such a loop is built twice and the copy for the
// processor at hand is chosen when the program loads.
#pragma once

// Not under the sanitizers, whose runtimes are not yet set up when that
// choice is made.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QUOREL_WITH_ROUNDING_INSTRUCTIONS __attribute__((target_clones("sse4.1", "default")))
#else
#define QUOREL_WITH_ROUNDING_INSTRUCTIONS
#endif
