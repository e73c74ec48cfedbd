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

}  // namespace cpu_device::detail
