// fork() keeps only the thread that calls it: a child of a process that used
// the device (os.fork, a multiprocessing pool of the "fork" kind) would find
// no helper threads and no stream workers, and mutexes and condition
// variables held or waited on by threads it does not have. These handlers,
// registered when the library loads, let the child rebuild what it needs.
#include <pthread.h>

#include "config.h"
#include "fork_handlers.h"
#include "thread_count.h"

namespace cpu_device::detail {

namespace {

// The stream engine first: its running items may still launch grids, look
// up host kernels and allocate. Before anything, the values the device reads
// once per process: another thread may be making one of them (reading the
// environment, the cgroup's files), and a child forked then would wait
// forever for it to be made. Asking for them here waits for that instead.
void before_fork() {
  config();
  device_threads();
  streams_before_fork();
  registry_before_fork();
  injected_failures_before_fork();
  memory_before_fork();
  ledger_before_fork();
}

void after_fork_in_parent() {
  ledger_after_fork_in_parent();
  memory_after_fork_in_parent();
  injected_failures_after_fork_in_parent();
  registry_after_fork_in_parent();
  streams_after_fork_in_parent();
}

void after_fork_in_child() {
  ledger_after_fork_in_child();
  memory_after_fork_in_child();
  injected_failures_after_fork_in_child();
  registry_after_fork_in_child();
  pool_after_fork_in_child();
  parallel_for_after_fork_in_child();
  streams_after_fork_in_child();
}

// Fails only for want of memory while the library loads.
[[maybe_unused]] const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

}  // namespace cpu_device::detail
