// How work reaches a stream of the CPU device: kernel launches, copies and
// fills, and the stand-in libraries (cuDSS, CUB) queue their work here, as a
// GPU library queues its kernels on the stream it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu_device/runtime.h"

namespace cpu_device::detail {

// Memory that a queued item touches, and whether it may write it. On the
// strict device, memory that queued work uses may not be freed, and mapped
// host memory may not be read on the host, until a host-side wait covers that
// work.
struct Use {
  const void* ptr;
  bool writes;
};

// Queues `work` on `stream` after the work already queued there (and, on the
// legacy default stream, after the blocking streams' work; on a blocking
// stream, after the legacy default stream's). On the fast path it runs at the
// call. `what` names the call in reports. Fails without queuing anything, with
// cudaErrorInvalidResourceHandle, when `stream` was destroyed or belongs to a
// device that is not current on this host thread, or with
// cudaErrorMemoryAllocation when the system refuses the stream's worker
// thread. An exception of `work` comes out of this call on the fast path, and
// on the strict device out of the next host-side wait for the device's work,
// which skips the device's later items until then (as a faulting kernel fails
// its device).
cudaError_t enqueue(const char* what, cudaStream_t stream, std::function<void()> work, std::vector<Use> uses);

// Waits on the host until everything queued on `stream` so far is done.
cudaError_t wait_for(const char* what, cudaStream_t stream);

}  // namespace cpu_device::detail

namespace cpu_device {

// For a host-side step that stands in for work queued on `stream` and waited
// for (Thrust's host backend, say): waits for everything that work would
// follow, the blocking streams' work included when `stream` is the legacy
// default stream.
cudaError_t host_step_on(cudaStream_t stream);

}  // namespace cpu_device

namespace cpu_device::detail {

// Whether queued items record the memory they use, so that launches need to
// collect their pointer arguments.
bool tracks_uses();

// With seeded random choices on (the strict "order" check): true, with a seed
// for one such choice; else false.
bool random_choice_seed(std::uint64_t* seed);

}  // namespace cpu_device::detail
