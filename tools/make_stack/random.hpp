// Counter-based randomness: every random value is a pure function of the seed
// and of the place that uses it (a frame, a pixel, a channel), so a stack does
// not depend on thread scheduling and one seed gives the same files everywhere.
// std:: distributions are avoided on purpose: their output differs from one
// standard library to another.
#pragma once

#include <cstdint>

namespace quorel::make_stack {

// The splitmix64 finaliser: a bijection of 64-bit words that mixes every input
// bit into every output bit.
constexpr std::uint64_t mix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

constexpr std::uint64_t hash(std::uint64_t a, std::uint64_t b) {
    return mix64(a ^ mix64(b));
}

constexpr std::uint64_t hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return hash(hash(a, b), c);
}

// Uniform in [0, 1) from the top 53 bits.
constexpr double unit_interval(std::uint64_t h) {
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// A numbered sequence of draws for the stack's plan (positions, gains): draw i
// of the stream is a function of (seed, stream, i) only.
class Stream {
public:
    Stream(std::uint64_t seed, std::uint64_t stream) : key_(hash(seed, stream)) {}

    std::uint64_t next() { return hash(key_, count_++); }
    double uniform() { return unit_interval(next()); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // An integer in [lo, hi]; the modulo bias is negligible for the small ranges used here.
    std::uint64_t integer(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

private:
    std::uint64_t key_;
    std::uint64_t count_ = 0;
};

}  // namespace quorel::make_stack
