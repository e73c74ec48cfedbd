// Where the device layer counts into the cost ledger (cpu_device/ledger.h):
// one call per counted event, made once the call that causes it has
// succeeded.
#pragma once

#include <cstddef>

#include "cpu_device/ledger.h"
#include "cpu_device/runtime.h"

namespace cpu_device::ledger::detail {

// One more of the events that `field` counts (allocations, frees, waits,
// streams and events created).
void count(long long Counts::*field);
// A copy in its resolved direction.
void count_copy(cudaMemcpyKind direction, size_t bytes);
void count_fill(size_t bytes);

}  // namespace cpu_device::ledger::detail
