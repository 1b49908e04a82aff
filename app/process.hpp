// What a program that loads and exports stacks sets up in its process before
// anything else: the parts of its surroundings that would otherwise end the
// process instead of failing one load or export.
#pragma once

#include <cstddef>

namespace quorel::app {

// Call first thing in `main`, before any other thread starts. Writing beyond
// the file-size limit (`ulimit -f`) then fails the write with "File too
// large", which the export reports and cleans up after, instead of the
// signal that would end the process. And every thread of the shared worker
// pool is started now, so that no later loop starts one: the pool's own
// threads would start it where a failure (no address space left for its
// stack) cannot be caught and ends the process.
//
// `room` is the number of threads the program starts besides the pool at
// most at once (its own threads and its toolkit's). Under a limit on threads
// (`ulimit -u`) they come first: the pool takes only the threads the system
// grants beyond them, one less per thread it withholds, down to none besides
// the caller. Returns how many of the `room` threads the system granted, so
// that a program that cannot run with fewer can stop before it starts them.
std::size_t prepare_process(std::size_t room);

// The threads that one load or one export starts besides the pool at most at
// once: a load's decode threads, or an export's reader thread.
std::size_t job_threads();

}  // namespace quorel::app
