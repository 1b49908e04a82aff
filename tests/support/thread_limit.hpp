// A child process that runs as an unprivileged user of its own under a limit
// on that user's threads: the limit (`ulimit -u`) binds no superuser, so only
// a test run as root can set one up.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorel::fixtures {

// The limit counts the threads of every process of the user, so each child
// becomes a user that no other process has: one numbered after the child's
// own process id, unused by the system's accounts. Tests of other builds,
// run at the same time, then take none of its threads.
inline constexpr uid_t kFirstOwnUser = 3'000'000;

// Whether this process may become another user, as `as_own_user_with_threads`
// needs.
inline bool can_change_user() { return geteuid() == 0; }

// In a forked child, before it runs the program under test: becomes a user
// and group of its own with at most `threads` threads (of every process of
// that user, this one's included); false when any step fails.
inline bool as_own_user_with_threads(rlim_t threads) {
    const uid_t user = kFirstOwnUser + static_cast<uid_t>(getpid());
    const rlimit limit{threads, threads};
    return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0 &&
           setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace quorel::fixtures
