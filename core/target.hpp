// Hot loops that newer x86-64 processors run in fewer instructions: SSE4.1
// floors and rounds doubles in one instruction where the baseline needs a
// sequence of compares and conversions, SSSE3 and later shuffle interleaved
// samples apart so that a loop over RGB pixels vectorises, and AVX2 handles
// twice the lanes. Every copy does the same IEEE operations in the same order
// (fused multiply-adds stay off), so all give the same values; such a loop is
// built once per level and the copy for the processor at hand is chosen when
// the program loads.
#pragma once

// Not under the sanitizers, whose runtimes are not yet set up when that
// choice is made, nor in a build made to run the baseline copies
// (QUOREL_BASELINE_VECTORS): the choice is made by the loader from the
// processor alone, so nothing at run time can steer it there.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(QUOREL_BASELINE_VECTORS)
#define QUOREL_CLONED_FOR_NEWER_X86 __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define QUOREL_CLONED_FOR_NEWER_X86
#endif

namespace quorel::core {

// Whether the processor has 256-bit vectors (AVX2). Loops written in groups
// of 256 bits ask this: on narrower vectors the compiler splits every group
// operation into pieces, and the groups cost more than they save.
inline bool has_wide_vectors() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUOREL_BASELINE_VECTORS)
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide;
#else
    return false;
#endif
}

}  // namespace quorel::core
