// Helpers shared by the writer's tests: images to write, a child process to
// write in, and the umask for one scope.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image.hpp"
#include "io/write.hpp"

namespace quorel::io::testing {

// Samples that do not compress away, the same for the same seed.
inline core::RgbImage16 noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    std::vector<std::uint16_t> s(std::size_t{w} * h * 3);
    std::uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::uint16_t>(x >> 16);
    }
    return *core::RgbImage16::from_samples(w, h, std::move(s));
}

// Runs `body` in a forked child and gives its wait status. Only raw strips may
// be written there: the pool's threads do not survive the fork.
template <class Body>
int in_child(Body body) {
    const ::pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

inline WriteOptions raw_strips() {
    WriteOptions raw;
    raw.deflate = false;
    return raw;
}

// The process's umask for one scope; the one before is back at its end, also
// after a failed assertion.
class UmaskScope {
public:
    explicit UmaskScope(::mode_t mask) : before_(::umask(mask)) {}
    ~UmaskScope() { ::umask(before_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    ::mode_t before_;
};

}  // namespace quorel::io::testing
