// Device memory and mapped page-locked host memory of the CPU device layer,
// and what the strict device checks about them: which device owns an
// allocation, which allocations queued work still uses, and the host view of
// mapped memory that may not be read while such work is queued.
#pragma once

#include <cstddef>
#include <vector>

#include "cpu_device/queue.h"
#include "cpu_device/runtime.h"

namespace cpu_device::detail {

struct Allocation;

// An allocation that a queued item uses, and whether it may write it.
struct Held {
  Allocation* allocation;
  bool writes;
};

cudaError_t allocate_device(void** ptr, size_t size, int device);
cudaError_t free_device(void* ptr);

// Mapped memory has a host view (what cudaHostAlloc returns) and a device view
// (what cudaHostGetDevicePointer returns). With the strict "report" check on
// they are two mappings of the same pages, so that the host view can be
// guarded while queued work uses the memory; otherwise they are one address.
cudaError_t allocate_mapped(void** ptr, size_t size, unsigned int flags, int device);
cudaError_t mapped_device_pointer(void** device_ptr, void* host_ptr);
cudaError_t free_mapped(void* ptr);

// The allocations among `uses` (pointers into no allocation are the caller's
// own host memory, and ignored), counted as in use until release(). Work
// queued on a stream of `device` that touches another device's memory is
// misuse; `what` names the work in that report. Mapped memory in use has its
// host view guarded.
std::vector<Held> hold(const std::vector<Use>& uses, int device, const char* what);
void release(const std::vector<Held>& held);

// Whether two items' uses touch one allocation with a write on either side;
// the first such address, for reports.
const void* conflict(const std::vector<Held>& first, const std::vector<Held>& second);

// After a host-side wait: the host views of mapped memory that no queued work
// uses any more are readable again.
void unguard_idle_mapped();

// Bytes of device and mapped memory allocated and not yet freed, as
// requested: tests check with it that a solve that failed released everything.
size_t bytes_in_use();

// Whether `ptr` lies in device or mapped memory (cudaMemcpyDefault).
bool is_device_memory(const void* ptr);

// This host thread runs device work (a stream worker or a block runner): its
// accesses to the host view of mapped memory are device accesses.
void mark_device_thread();

}  // namespace cpu_device::detail
