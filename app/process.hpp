// What a program that loads and exports stacks sets up in its process before
// anything else: the parts of its surroundings that would otherwise end the
// process instead of failing one load or export.
#pragma once

namespace quorel::app {

// Call first thing in `main`, before any other thread starts. Writing beyond
// the file-size limit (`ulimit -f`) then fails the write with "File too
// large", which the export reports and cleans up after, instead of the
// signal that would end the process. And every thread of the shared worker
// pool is started now, so that no later loop starts one: the pool's own
// threads would start it where a failure (no address space left for its
// stack) cannot be caught and ends the process. Under a limit on threads
// (`ulimit -u`), the pool takes only those the system grants now, one less
// per thread it withholds, down to none besides the caller.
void prepare_process();

}  // namespace quorel::app
