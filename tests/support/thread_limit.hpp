// A child process that runs as an unprivileged user under a limit on that
// user's threads: the limit (`ulimit -u`) binds no superuser, so only a test
// run as root can set one up.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorel::fixtures {

// The user and group "nobody" on Debian.
inline constexpr uid_t kNobody = 65534;

// Whether this process may become another user, as `as_nobody_with_threads`
// needs.
inline bool can_change_user() { return geteuid() == 0; }

// In a forked child, before it runs the program under test: becomes user and
// group nobody with at most `threads` threads (of every process of that user,
// this one's included); false when any step fails.
inline bool as_nobody_with_threads(rlim_t threads) {
    const rlimit limit{threads, threads};
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
           setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace quorel::fixtures
