// The stream engine of the CPU device layer: devices, streams and their
// workers, events, and the host-side waits.
#pragma once

#include "cpu_device/queue.h"
#include "cpu_device/runtime.h"

namespace cpu_device::detail {

// The device current on this host thread: 0 in every new thread.
int current_device();

// Waits on the host for all work queued on the current device.
void wait_for_device();

// Around fork() (fork_handlers.cpp): the parent holds its stream workers
// between items, and the child gets workers of its own for the work it
// inherits.
void streams_before_fork();
void streams_after_fork_in_parent();
void streams_after_fork_in_child();

}  // namespace cpu_device::detail
