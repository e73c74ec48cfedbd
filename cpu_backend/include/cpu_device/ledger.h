// The cost ledger of the CPU device: what the work issued to the device would
// cost on a GPU, counted as it is issued. The CPU device runs the same calls a
// GPU would receive, so it can count what a GPU pays for them and this machine
// does not: allocations and frees (cudaFree waits for the whole device),
// host-side waits, copies across the host link, kernel launches and the bytes
// the kernels move through device memory, as each kernel declares them
// (src/kernel_traffic.h). The counts are the same on the fast path and on the
// strict device, with host kernels or emulated ones.
//
// The counts run for the whole process; a caller that wants them per solve or
// per iteration reads them before and after (a solver's per-iteration hook is
// where an iteration ends) and takes the difference.
#pragma once

#include <map>
#include <string>

namespace cpu_device::ledger {

struct Counts {
  long long device_allocations = 0;  // cudaMalloc
  long long device_frees = 0;        // cudaFree, which waits for the whole device on a GPU
  long long pinned_allocations = 0;  // cudaHostAlloc
  long long pinned_frees = 0;        // cudaFreeHost
  long long device_waits = 0;        // cudaDeviceSynchronize
  // The host waiting for one stream: cudaStreamSynchronize, a synchronous copy
  // to the host, a library phase that waits (cuDSS's reordering).
  long long stream_waits = 0;
  long long event_waits = 0;  // cudaEventSynchronize
  long long copies_to_device = 0;
  double bytes_to_device = 0;
  long long copies_to_host = 0;
  double bytes_to_host = 0;
  long long copies_on_device = 0;  // device to device: the bytes are read and written
  double bytes_on_device = 0;
  long long fills = 0;  // cudaMemset(Async)
  double fill_bytes = 0;
  long long launches = 0;    // kernel launches of the core
  double kernel_bytes = 0;   // what they move, as their traffic models declare
  long long undeclared_launches = 0;  // launches of kernels that declare no traffic
  // Work of the GPU libraries (CUB, cuDSS, Thrust) queued on a stream, each
  // one or more kernels on a GPU, and the bytes their stand-ins model.
  long long library_calls = 0;
  double library_bytes = 0;
  long long streams_created = 0;
  long long events_created = 0;
  // cudssCreate: a library handle, milliseconds of setup on a GPU.
  long long library_handles_created = 0;

  // Every byte moved through device memory: kernels, libraries, device copies
  // (read and written) and fills.
  double device_bytes() const { return kernel_bytes + library_bytes + 2 * bytes_on_device + fill_bytes; }
  long long host_waits() const { return device_waits + stream_waits + event_waits; }
  Counts operator-(const Counts& earlier) const;
};

// Launches and bytes of one kernel or library call.
struct CallCounts {
  long long calls = 0;
  double bytes = 0;
};

struct Reading {
  Counts counts;
  std::map<std::string, CallCounts> calls;  // by kernel or library call name
  Reading operator-(const Reading& earlier) const;
};

// Everything counted so far in this process.
Reading read();

// A launch of the kernel `name` that moves `bytes`; NaN bytes: the kernel
// declares no traffic. Called by the core's launch.
void count_launch(const char* name, double bytes);

// A library call queued on a stream, with the bytes its stand-in models.
void count_library_call(const char* name, double bytes);

}  // namespace cpu_device::ledger
