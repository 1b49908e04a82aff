// libFuzzer (from clang 14) no longer accepts GCC's trace-pc coverage, and
// clang 14 cannot compile std::expected, so the code under test is built by
// g++ with -fsanitize-coverage=trace-pc and every edge callback is folded here
// into a table of 8-bit counters that libFuzzer reads as inline counters.
// Comparison tracing (trace-cmp) reaches libFuzzer unchanged.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t counters[kCounters];

__attribute__((constructor(101))) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
