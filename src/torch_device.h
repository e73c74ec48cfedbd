// The tensor front end's only flavor-aware header: on which PyTorch device the
// core works, how that device is made current for a call, how the core's work
// is ordered against PyTorch's, what is tried when the core runs out of
// device memory, and whose threads the CPU device's host kernels run on.
//
// cuda flavor: the core works on a CUDA device and issues its work on streams
// of its own, so it waits for what PyTorch has queued on its current stream
// (the conversions of the inputs) and PyTorch waits for the whole device
// before it uses the outputs. cpu flavor: the core's device memory is host
// memory and the CPU device layer finishes every piece of work at the call,
// so the working device is the CPU and nothing needs ordering.
#pragma once

#include <c10/core/Device.h>
#include <c10/core/TensorOptions.h>

#include <new>

#ifdef NIMBREL_CPU_BACKEND
#include <ATen/Parallel.h>
#include <cpu_device/kernel.h>

#include <cstdint>
#include <functional>
#else
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#endif

namespace torch_device {

#ifdef NIMBREL_CPU_BACKEND

// The CPU device's host kernels spread their work over PyTorch's intra-op
// threads (torch.set_num_threads), not a pool of their own: PyTorch's threads
// spin for a while after each parallel operation, and a second pool's threads
// would take turns with them on the same CPUs, which made a solve right after
// a tensor operation several times slower. Called once, when the module loads.
inline void share_host_threads() {
  cpu_device::set_parallel_for_backend(
      [](unsigned long long count, const std::function<void(unsigned long long)>& task) {
        at::parallel_for(0, static_cast<int64_t>(count), 1, [&](int64_t begin, int64_t end) {
          for (int64_t i = begin; i < end; ++i) task(static_cast<unsigned long long>(i));
        });
      });
}

// Float64 on the CPU, whatever the device of the cost matrix.
inline c10::TensorOptions working_options(const c10::Device& /*source*/) {
  return c10::TensorOptions().dtype(c10::kDouble).device(c10::kCPU);
}

// Nothing to make current on the CPU.
struct DeviceGuard {
  explicit DeviceGuard(const c10::Device& /*device*/) {}
};

inline void wait_for_torch() {}
inline void wait_for_core() {}

// The core's device memory is the host's, which no cache of PyTorch holds.
template <typename Solve>
void retry_when_out_of_memory(Solve&& solve) {
  solve();
}

#else

// The GPU runs the kernels; PyTorch's threads are its own.
inline void share_host_threads() {}

// Float64 on the cost matrix's CUDA device, or on the current CUDA device when
// the cost matrix is elsewhere (no index).
inline c10::TensorOptions working_options(const c10::Device& source) {
  c10::TensorOptions options = c10::TensorOptions().dtype(c10::kDouble).device(c10::kCUDA);
  if (source.is_cuda()) options = options.device(c10::Device(c10::kCUDA, source.index()));
  return options;
}

// Makes a device with an index current until it goes out of scope; a device
// without an index leaves the current device as it is.
using DeviceGuard = c10::cuda::CUDAGuard;

inline void wait_for_torch() { c10::cuda::getCurrentCUDAStream().synchronize(); }
inline void wait_for_core() { c10::cuda::device_synchronize(); }

// PyTorch's caching allocator keeps the device memory of freed tensors
// reserved, so the core may find none left although PyTorch could spare it:
// once out of memory (std::bad_alloc), the cache is emptied and the solve
// runs once more. A second failure propagates.
template <typename Solve>
void retry_when_out_of_memory(Solve&& solve) {
  try {
    solve();
    return;
  } catch (const std::bad_alloc&) {
    c10::cuda::CUDACachingAllocator::emptyCache();
  }
  solve();
}

#endif

}  // namespace torch_device
