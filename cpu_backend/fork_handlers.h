// What each part of the device does around fork() (fork_handlers.cpp): before
// it, a lock that another thread could hold across the fork is taken (and,
// for the stream engine, no item is left half done); after it, the parent
// lets go, and the child, whose only thread is the one that forked, makes
// its locks and condition variables anew and starts the threads it needs.
#pragma once

namespace cpu_device::detail {

// The stream engine (streams.cpp).
void streams_before_fork();
void streams_after_fork_in_parent();
void streams_after_fork_in_child();

// The registry of host kernels (kernel_registry.cpp), which every launch
// looks up.
void registry_before_fork();
void registry_after_fork_in_parent();
void registry_after_fork_in_child();

// The failures that tests inject (runtime.cpp).
void injected_failures_before_fork();
void injected_failures_after_fork_in_parent();
void injected_failures_after_fork_in_child();

// Device and mapped memory's bookkeeping (memory.cpp), which queued items
// and host calls change.
void memory_before_fork();
void memory_after_fork_in_parent();
void memory_after_fork_in_child();

// The cost ledger (ledger.cpp), which every counted call changes. Its lock is
// the innermost: taken last and let go first.
void ledger_before_fork();
void ledger_after_fork_in_parent();
void ledger_after_fork_in_child();

// parallel_for's backend (executor.cpp), another program's thread pool.
void parallel_for_after_fork_in_child();

// The pool of helper threads (worker_pool.cpp) needs nothing before the fork:
// the child drops the parent's pool, whatever state its threads left it in.
void pool_after_fork_in_child();

}  // namespace cpu_device::detail
